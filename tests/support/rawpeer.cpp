#include "rawpeer.h"

#include <QTest>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{
#ifdef _WIN32
using Native = SOCKET;
constexpr int NoSignal = 0;
void CloseSocket(qintptr s)
{
    ::closesocket(Native(s));
}
qintptr NewSocket()
{
    return qintptr(::socket(AF_INET, SOCK_STREAM, 0));
}
#else
using Native = int;
constexpr int NoSignal = MSG_NOSIGNAL;
void CloseSocket(qintptr s)
{
    ::close(Native(s));
}
qintptr NewSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif
} // namespace

RawPeer::RawPeer(const QString &sourceAddress, QObject *parent) : QObject(parent), m_source(sourceAddress)
{
    connect(&m_socket, &QTcpSocket::readyRead, this,
            [this]
            {
                if (!m_held)
                    m_received += m_socket.readAll();
            });
    connect(&m_socket, &QTcpSocket::disconnected, this,
            [this]
            {
                if (m_socket.isOpen())
                    m_received += m_socket.readAll();
                m_closedByPeer = true;
            });
}

RawPeer::~RawPeer()
{
    // abort() emits disconnected while every member still exists. Left to the socket's own
    // destructor, the signal would come after m_received and m_closedByPeer, declared later, are
    // gone, and the handler would write to them.
    m_socket.abort();
}

void RawPeer::holdReading(bool hold)
{
    // Held, Qt takes one byte from the kernel and stops there: its buffer is
    // full and nothing reads it. Reading each byte as it came would re-arm
    // the socket's notifier at every byte, and on Windows those events keep
    // the event loop from ever idling.
    m_held = hold;
    m_socket.setReadBufferSize(hold ? 1 : 0);
    // Qt announces nothing for the bytes it holds already.
    if (!hold)
        QMetaObject::invokeMethod(
            this,
            [this]
            {
                if (!m_held && m_socket.isOpen())
                    m_received += m_socket.readAll();
            },
            Qt::QueuedConnection);
}

bool RawPeer::connectTo(quint16 port, const QHostAddress &server, int ms)
{
    if (!m_socket.bind(m_source, 0))
        return false;
    m_socket.connectToHost(server, port);
    return m_socket.waitForConnected(ms);
}

bool RawPeer::send(const QByteArray &bytes, int ms)
{
    m_socket.write(bytes);
    return QTest::qWaitFor([this] { return m_socket.bytesToWrite() == 0; }, ms) || m_socket.flush();
}

bool RawPeer::waitUntilAcknowledged(int ms)
{
    return QTest::qWaitFor(
        [this]
        {
            if (m_socket.bytesToWrite() != 0)
                return false;
#ifdef _WIN32
            // Winsock tells of no bytes waiting for their acknowledgement: what
            // the socket took is all this can wait for.
            return true;
#else
            int unacknowledged = -1;
            return ::ioctl(int(m_socket.socketDescriptor()), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
#endif
        },
        ms);
}

void RawPeer::close(bool reset)
{
    if (reset)
    {
        const linger l{1, 0};
        ::setsockopt(Native(m_socket.socketDescriptor()), SOL_SOCKET, SO_LINGER,
                     reinterpret_cast<const char *>(&l), sizeof l);
        m_socket.abort();
        return;
    }
    m_socket.disconnectFromHost();
}

QByteArray RawPeer::takeReceived()
{
    QByteArray out;
    out.swap(m_received);
    return out;
}

bool RawPeer::waitForReceived(const QByteArray &exact, int ms)
{
    return waitFor([&](const QByteArray &got) { return got == exact; }, ms);
}

bool RawPeer::waitFor(const std::function<bool(const QByteArray &)> &done, int ms)
{
    return QTest::qWaitFor([&] { return done(m_received); }, ms);
}

bool RawPeer::waitForClosedByPeer(int ms)
{
    return QTest::qWaitFor([this] { return m_closedByPeer; }, ms);
}

BarePeer::~BarePeer()
{
    if (m_fd >= 0)
        CloseSocket(m_fd);
}

bool BarePeer::connectTo(quint16 port)
{
    // Blocking until the handshake is done: the kernel completes it on the
    // listener's queue, whatever the server's event loop does.
    m_fd = NewSocket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (m_fd < 0 || ::inet_pton(AF_INET, m_source, &local.sin_addr) != 1 ||
        ::bind(Native(m_fd), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(Native(m_fd), reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0)
        return false;
#ifdef _WIN32
    // Winsock has no MSG_DONTWAIT: the socket itself does not block.
    u_long nonBlocking = 1;
    return ::ioctlsocket(Native(m_fd), FIONBIO, &nonBlocking) == 0;
#else
    return true;
#endif
}

bool BarePeer::send(const QByteArray &bytes)
{
    return ::send(Native(m_fd), bytes.constData(), int(bytes.size()), NoSignal) == bytes.size();
}

bool BarePeer::waitFor(const std::function<bool(const QByteArray &)> &done, int ms)
{
    const bool got = QTest::qWaitFor(
        [&]
        {
            char buffer[4096];
            int n;
#ifdef _WIN32
            while ((n = ::recv(Native(m_fd), buffer, sizeof buffer, 0)) > 0)
#else
            while ((n = int(::recv(Native(m_fd), buffer, sizeof buffer, MSG_DONTWAIT))) > 0)
#endif
                m_received.append(buffer, qsizetype(n));
            return done(m_received);
        },
        ms);
    if (got)
        m_received.clear();
    return got;
}
