#include "rawpeer.h"

#include <QTest>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

RawPeer::RawPeer(const QString &sourceAddress, QObject *parent) : QObject(parent), m_source(sourceAddress)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, [this] { m_received += m_socket.readAll(); });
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
    m_socket.abort();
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
            int unacknowledged = -1;
            return m_socket.bytesToWrite() == 0 &&
                   ::ioctl(int(m_socket.socketDescriptor()), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
        },
        ms);
}

void RawPeer::close(bool reset)
{
    if (reset)
    {
        const linger l{1, 0};
        ::setsockopt(int(m_socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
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
        ::close(m_fd);
}

bool BarePeer::connectTo(quint16 port)
{
    // Blocking until the handshake is done: the kernel completes it on the
    // listener's queue, whatever the server's event loop does.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (m_fd < 0 || ::inet_pton(AF_INET, m_source, &local.sin_addr) != 1 ||
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return false;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0;
}

bool BarePeer::send(const QByteArray &bytes)
{
    return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

bool BarePeer::waitFor(const std::function<bool(const QByteArray &)> &done, int ms)
{
    const bool got = QTest::qWaitFor(
        [&]
        {
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                m_received.append(buffer, qsizetype(n));
            return done(m_received);
        },
        ms);
    if (got)
        m_received.clear();
    return got;
}
