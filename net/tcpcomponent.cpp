#include "tcpcomponent.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace
{
// How long a forcibly closed connection may take to hand its last bytes to a
// peer whose window is full before it is cut.
constexpr int LingerMs = 10000;
// Events delivered per turn of the event loop before it gets a breath.
constexpr int DeliveryBatch = 64;
// Readiness reports taken from the kernel per call.
constexpr int PollBatch = 64;
// How soon a listener that the system refused descriptors tries again.
constexpr int AcceptRetryMs = 1000;

// The soft limit of open descriptors, as an int.
int DescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return int(limit.rlim_cur);
}

QString DottedIPv4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

QString SystemError(int error)
{
    return qt_error_string(error);
}

QHostAddress PeerOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

sockaddr_in IPv4Endpoint(const QHostAddress &address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address.toIPv4Address());
    return a;
}

void SetLowDelay(int fd)
{
    // Each command is one small send that a person waits for: no Nagle delay.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One non-blocking send; -1 with errno on failure, 0 when the kernel is full.
ssize_t SendSome(int fd, const char *data, size_t size)
{
    for (;;)
    {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

// The errors that mean the peer is gone rather than that something failed.
bool IsPeerGone(int error)
{
    return error == EPIPE || error == ECONNRESET;
}
} // namespace

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The listener hands each accepted descriptor straight to the component.
class TcpComponent::Listener : public QTcpServer
{
public:
    explicit Listener(TcpComponent *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_owner->acceptDescriptor(descriptor); }

private:
    TcpComponent *m_owner;
};

TcpConnection::TcpConnection(TcpComponent *owner) : QObject(owner) {}

TcpComponent::TcpComponent(QObject *parent) : QObject(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll >= 0)
    {
        m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &TcpComponent::pollEvents);
    }
}

TcpComponent::~TcpComponent()
{
    // Quietly: no event may reach a window that is going away. What the kernel
    // takes now still reaches the peers.
    delete m_notifier;
    m_notifier = nullptr;
    const auto connections = findChildren<TcpConnection *>(Qt::FindDirectChildrenOnly);
    for (TcpConnection *c : connections)
    {
        if (c->m_lookup >= 0)
            QHostInfo::abortHostLookup(c->m_lookup);
        if (c->m_fd >= 0 && c->m_established)
            drainQueue(c);
        if (c->m_fd >= 0)
            ::close(c->m_fd);
        c->m_fd = -1;
    }
    if (m_epoll >= 0)
        ::close(m_epoll);
}

template <class F> void TcpComponent::runHandler(F &&f)
{
    {
        // The windows guard their own handlers (a failure is reported there,
        // once); should one escape all the same, the component is not left busy.
        struct Busy
        {
            int &depth;
            explicit Busy(int &d) : depth(d) { ++depth; }
            ~Busy() { --depth; }
        } busy(m_busy);
        std::forward<F>(f)();
    }
    if (m_busy == 0 && hasWork())
        scheduleDelivery();
}

// ---- server role -----------------------------------------------------------

bool TcpComponent::listen(quint16 listenPort, const QString &interfaceText)
{
    if (m_server)
    {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    QString failure;
    QHostAddress address;
    if (!address.setAddress(interfaceText) || address.protocol() != QAbstractSocket::IPv4Protocol)
    {
        failure = QStringLiteral("Invalid IPv4 interface address: ") + interfaceText;
    }
    else if (m_epoll < 0)
    {
        failure = SystemError(errno);
    }
    else
    {
        m_server = new Listener(this);
        m_server->setListenBacklogSize(ListenBacklog);
        m_pendingRoom = m_server->maxPendingConnections();
        connect(m_server, &QTcpServer::acceptError, this, &TcpComponent::acceptFailed);
        // Qt sets SO_REUSEADDR on Unix listeners: a restart is not blocked by
        // connections in TIME_WAIT, while a second live listener is still refused.
        if (!m_server->listen(address, listenPort))
        {
            failure = m_server->errorString();
            delete m_server;
            m_server = nullptr;
        }
    }
    m_acceptPaused = false;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    if (m_server)
    {
        m_cursor = -1;
        m_descriptorLimit = DescriptorLimit();
        return true;
    }
    // The reason goes out during the call; the caller then sees false.
    runHandler([&] { emit OnError(failure, nullptr); });
    return false;
}

bool TcpComponent::isListening() const
{
    return m_server && m_server->isListening();
}

void TcpComponent::acceptDescriptor(qintptr descriptor)
{
    // The peer's address is fixed at once, before the peer can close;
    // OnAccept follows from the delivery queue.
    const int fd = int(descriptor);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    TcpConnection *c = adopt(fd);
    ++m_open;
    c->m_peer = DottedIPv4(PeerOf(fd));
    c->m_peerBytes = c->m_peer.toLatin1();
    c->m_established = true;
    m_arrivals.push_back(c);
    watch(c);
    // The system hands out the lowest free descriptor: one this high means
    // that the reserve is all that is left. This connection is served; the
    // next ones wait in the kernel's queue until connections close.
    if (fd >= m_descriptorLimit - DescriptorReserve)
        pauseAccepting();
    else if (m_acceptPaused)
        announceAccepting(true);
    scheduleDelivery();
}

void TcpComponent::pauseAccepting()
{
    if (!m_server)
        return;
    // Qt's accept loop goes on while connections wait; no room for pending
    // ones ends it at once.
    m_server->setMaxPendingConnections(0);
    m_server->pauseAccepting();
    if (!m_acceptPaused)
    {
        m_openAtPause = m_open;
        announceAccepting(false);
    }
}

void TcpComponent::acceptAgain()
{
    if (!m_server)
        return;
    m_server->setMaxPendingConnections(m_pendingRoom);
    m_server->resumeAccepting();
}

void TcpComponent::acceptFailed(QAbstractSocket::SocketError error)
{
    if (error != QAbstractSocket::SocketResourceError)
    {
        reportError(m_server->errorString(), nullptr);
        return;
    }
    // Out of descriptors (or of kernel memory) all the same: Qt has paused the
    // listener. Try again after a while, quietly; the resume is announced with
    // the first connection accepted after it.
    pauseAccepting();
    if (!m_acceptRetry)
    {
        m_acceptRetry = new QTimer(this);
        m_acceptRetry->setSingleShot(true);
        m_acceptRetry->setInterval(AcceptRetryMs);
        connect(m_acceptRetry, &QTimer::timeout, this, &TcpComponent::acceptAgain);
    }
    m_acceptRetry->start();
}

void TcpComponent::announceAccepting(bool accepting)
{
    m_acceptPaused = !accepting;
    m_acceptNotices.push_back(accepting);
    scheduleDelivery();
}

// ---- client role -----------------------------------------------------------

bool TcpComponent::connectTo(const QString &address, quint16 connectPort)
{
    if (m_client)
    {
        TcpConnection *old = m_client;
        m_client = nullptr;
        retire(old);
    }
    m_clientConnectPending = false;
    m_clientPort = connectPort;

    TcpConnection *c = adopt(-1);
    m_client = c;
    QHostAddress literal;
    if (literal.setAddress(address) && literal.protocol() == QAbstractSocket::IPv4Protocol)
    {
        startConnect(c, literal);
        return c->m_fd >= 0;
    }
    // A host name: its first IPv4 address.
    c->m_lookup = QHostInfo::lookupHost(address, c,
                                        [this, c](const QHostInfo &info)
                                        {
                                            c->m_lookup = -1;
                                            const auto addresses = info.addresses();
                                            const auto v4 =
                                                std::find_if(addresses.begin(), addresses.end(),
                                                             [](const QHostAddress &a)
                                                             { return a.protocol() == QAbstractSocket::IPv4Protocol; });
                                            if (c->m_closing)
                                                return;
                                            if (info.error() != QHostInfo::NoError)
                                                connectFailed(c, info.errorString());
                                            else if (v4 == addresses.end())
                                                connectFailed(c, QStringLiteral("Host not found"));
                                            else
                                                startConnect(c, *v4);
                                        });
    return true;
}

void TcpComponent::startConnect(TcpConnection *c, const QHostAddress &address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        connectFailed(c, SystemError(errno));
        return;
    }
    c->m_fd = fd;
    ++m_open;
    if (!m_source.isNull())
    {
        const sockaddr_in local = IPv4Endpoint(m_source, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        {
            connectFailed(c, SystemError(errno));
            return;
        }
    }
    SetLowDelay(fd);
    c->m_peer = DottedIPv4(address);
    c->m_peerBytes = c->m_peer.toLatin1();
    const sockaddr_in remote = IPv4Endpoint(address, m_clientPort);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0)
    {
        connectFinished(c);
        return;
    }
    if (errno != EINPROGRESS && errno != EINTR)
    {
        connectFailed(c, SystemError(errno));
        return;
    }
    // The outcome comes as the socket turning writable.
    c->m_connecting = true;
    watch(c);
}

void TcpComponent::connectFinished(TcpConnection *c)
{
    c->m_connecting = false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(c->m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0)
    {
        connectFailed(c, SystemError(error));
        return;
    }
    c->m_established = true;
    watch(c);
    if (c == m_client)
    {
        m_clientConnectPending = true;
        scheduleDelivery();
    }
}

void TcpComponent::connectFailed(TcpConnection *c, const QString &message)
{
    // The attempt ends here: reported, and never announced.
    c->m_connecting = false;
    closeDescriptor(c);
    reportError(message, c);
}

TcpConnection *TcpComponent::clientConnection() const
{
    return m_client && m_client->m_announced ? m_client.data() : nullptr;
}

// ---- both roles: the descriptors and their readiness ------------------------

TcpConnection *TcpComponent::adopt(int fd)
{
    auto *c = new TcpConnection(this);
    c->m_fd = fd;
    if (fd >= 0)
        SetLowDelay(fd);
    return c;
}

void TcpComponent::watch(TcpConnection *c)
{
    quint32 want = 0;
    if (c->m_fd >= 0)
    {
        // Input is bounded: a connection holding a full read waits on TCP
        // back-pressure, not in our memory.
        if (c->m_established && !c->m_closing && !c->m_peerClosed && c->m_in.size() < MaxRead)
            want |= EPOLLIN;
        if (c->m_connecting || (c->m_outBytes > 0 && !c->m_writeDead))
            want |= EPOLLOUT;
    }
    if (want == c->m_watched)
        return;
    epoll_event event{};
    event.events = want;
    event.data.ptr = c;
    const int op = c->m_watched == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (m_epoll >= 0 && ::epoll_ctl(m_epoll, op, c->m_fd, &event) == 0)
    {
        c->m_watched = want;
        return;
    }
    if (op == EPOLL_CTL_DEL)
    {
        c->m_watched = 0;
        return;
    }
    // A connection the component cannot watch cannot be served: it ends.
    const int error = m_epoll >= 0 ? errno : EBADF;
    if (c->m_watched != 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->m_fd, &event);
    c->m_watched = 0;
    reportError(SystemError(error), c);
    c->m_connecting = false;
    c->m_peerClosed = true;
    c->m_writeDead = true;
    markReady(c);
}

void TcpComponent::pollEvents()
{
    epoll_event events[PollBatch];
    int n;
    do
        n = ::epoll_wait(m_epoll, events, PollBatch, 0);
    while (n < 0 && errno == EINTR);
    // Only the sockets are touched here; handlers run afterwards, so no
    // connection named in this batch can go away while it is served. Nothing
    // is posted meanwhile: the delivery below, or the return of the handler
    // that runs, takes up what this batch found.
    m_polling = true;
    for (int i = 0; i < n; ++i)
    {
        auto *c = static_cast<TcpConnection *>(events[i].data.ptr);
        const quint32 e = events[i].events;
        if (c->m_fd < 0)
            continue;
        if (c->m_connecting)
        {
            connectFinished(c);
            continue;
        }
        if ((e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && c->m_outBytes > 0)
            flushOut(c);
        if (c->m_fd >= 0 && (c->m_watched & EPOLLIN) && (e & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            fillIn(c);
    }
    m_polling = false;
    // Data is the busy path: serve it now when nothing else runs, rather than
    // at the next turn of the loop.
    if (!hasWork())
        return;
    if (m_busy == 0 && !m_delivering)
        deliver();
    else
        scheduleDelivery();
}

void TcpComponent::fillIn(TcpConnection *c)
{
    const qsizetype room = MaxRead - c->m_in.size();
    if (room <= 0)
    {
        watch(c);
        return;
    }
    if (m_scratch.empty())
        m_scratch.resize(size_t(MaxRead));
    ssize_t n;
    do
        n = ::read(c->m_fd, m_scratch.data(), size_t(room));
    while (n < 0 && errno == EINTR);
    if (n > 0)
    {
        // Exactly what came: one allocation of its size.
        if (c->m_in.isEmpty())
            c->m_in = QByteArray(m_scratch.data(), qsizetype(n));
        else
            c->m_in.append(m_scratch.data(), qsizetype(n));
        if (c->m_in.size() >= MaxRead)
            watch(c);
        markReady(c);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // A peer's close (FIN, RST or crash) is the end of the conversation, seen
    // as an empty read; any other failure is reported, then ends it the same way.
    if (n < 0 && !IsPeerGone(errno))
        reportError(SystemError(errno), c);
    peerGone(c);
}

int TcpComponent::drainQueue(TcpConnection *c)
{
    while (!c->m_out.empty())
    {
        const QByteArray &front = c->m_out.front();
        const ssize_t n = SendSome(c->m_fd, front.constData() + c->m_outHead, size_t(front.size() - c->m_outHead));
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        c->m_outBytes -= n;
        c->m_outHead += n;
        if (c->m_outHead == front.size())
        {
            c->m_out.pop_front();
            c->m_outHead = 0;
        }
    }
    return 0;
}

void TcpComponent::writeFailed(TcpConnection *c, int error)
{
    // Nothing more can go out. A peer that went away is seen by the read side,
    // after what it sent last; any other failure is reported and ends the
    // connection.
    c->m_out.clear();
    c->m_outHead = 0;
    c->m_outBytes = 0;
    c->m_writeDead = true;
    if (!IsPeerGone(error) && !c->m_lingering)
    {
        reportError(SystemError(error), c);
        peerGone(c);
    }
}

void TcpComponent::flushOut(TcpConnection *c)
{
    if (const int error = drainQueue(c))
        writeFailed(c, error);
    if (c->m_lingering && (c->m_outBytes == 0 || c->m_writeDead))
    {
        finishLinger(c);
        return;
    }
    watch(c);
}

void TcpComponent::peerGone(TcpConnection *c)
{
    c->m_peerClosed = true;
    watch(c);
    markReady(c);
}

void TcpComponent::closeDescriptor(TcpConnection *c)
{
    if (c->m_fd < 0)
        return;
    if (c->m_watched != 0 && m_epoll >= 0)
    {
        epoll_event event{};
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->m_fd, &event);
    }
    c->m_watched = 0;
    ::close(c->m_fd);
    c->m_fd = -1;
    --m_open;
    // Enough connections have closed since the pause to leave room again.
    if (m_acceptPaused && m_server && (m_open == 0 || m_openAtPause - m_open >= ResumeGap))
    {
        if (m_acceptRetry)
            m_acceptRetry->stop();
        acceptAgain();
        announceAccepting(true);
    }
}

// ---- sending and reading ---------------------------------------------------

qint64 TcpComponent::send(const QByteArray &text, TcpConnection *connection)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (text.isEmpty())
        return 0;
    if (!c || !c->isConnected())
    {
        reportError(QStringLiteral("Cannot send: the connection is closed"), c);
        return 0;
    }
    // Nothing goes to a peer that has reset; the read side delivers what it
    // sent before it went (its "bye"), then the end, in order.
    if (c->m_writeDead)
        return 0;
    if (c->m_outBytes + text.size() > SendLimit)
    {
        // A peer that does not read must not make us buffer without bound.
        if (dropStuckReaders)
        {
            dropStuck(c);
            return 0;
        }
        if (!c->m_sendRefusalPending)
        {
            c->m_sendRefusalPending = true;
            reportError(QStringLiteral("Cannot send to %1: its send buffer is full").arg(c->m_peer), c);
        }
        return 0;
    }
    // Straight to the kernel while nothing waits before it. What the kernel
    // does not take now waits in order, sent as the socket turns writable.
    ssize_t sent = 0;
    if (c->m_outBytes == 0)
    {
        sent = SendSome(c->m_fd, text.constData(), size_t(text.size()));
        if (sent == text.size())
            return text.size();
        if (sent < 0)
        {
            writeFailed(c, errno);
            return 0;
        }
        c->m_outHead = sent;
    }
    // Shared, not copied: the same text to many connections is held once.
    c->m_out.push_back(text);
    c->m_outBytes += text.size() - sent;
    watch(c);
    return text.size();
}

QByteArray TcpComponent::read(TcpConnection *connection)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (!c)
        return {};
    c->m_readThisEvent = true;
    if (c->m_closing || c->m_in.isEmpty())
        return {};
    QByteArray data;
    data.swap(c->m_in);
    watch(c); // input is watched again if a full read had stopped it
    return data;
}

// ---- closing ---------------------------------------------------------------

void TcpComponent::closeForced(TcpConnection *c)
{
    c->m_closing = true;
    if (c->m_lookup >= 0)
    {
        QHostInfo::abortHostLookup(c->m_lookup);
        c->m_lookup = -1;
    }
    c->m_connecting = false;
    if (c->m_fd < 0)
        return;
    if (c->m_established && !c->m_writeDead && c->m_outBytes > 0)
        flushOut(c);
    if (!c->m_established || c->m_writeDead || c->m_outBytes == 0)
    {
        closeDescriptor(c);
        return;
    }
    // The kernel could not take everything yet: the component forgets the
    // connection at once, and it finishes sending on its own, bounded.
    c->m_lingering = true;
    watch(c);
    QTimer::singleShot(LingerMs, c, [this, c] { finishLinger(c); });
}

void TcpComponent::finishLinger(TcpConnection *c)
{
    if (!c->m_lingering)
        return;
    c->m_lingering = false;
    closeDescriptor(c);
    c->deleteLater();
}

void TcpComponent::retire(TcpConnection *c)
{
    closeForced(c);
    // A lingering connection deletes itself once its last bytes are out.
    if (!c->m_lingering)
        c->deleteLater();
}

void TcpComponent::disconnectOne(TcpConnection *connection)
{
    if (!connection || connection->m_closing)
        return;
    removeFromList(connection);
    if (connection == m_client)
        m_client = nullptr;
    retire(connection);
}

void TcpComponent::disconnectAll()
{
    if (m_server)
    {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    std::vector<TcpConnection *> all;
    all.swap(m_list);
    m_keys.clear();
    all.insert(all.end(), m_arrivals.begin(), m_arrivals.end());
    m_arrivals.clear();
    if (m_client)
        all.push_back(m_client);
    m_client = nullptr;
    m_clientConnectPending = false;
    m_cursor = -1;
    // Whatever was still to be told about the connections and the listener
    // ends with them.
    for (TcpConnection *c : m_drops)
        c->deleteLater();
    m_drops.clear();
    m_acceptNotices.clear();
    m_acceptPaused = false;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    for (TcpConnection *c : all)
    {
        if (!c->m_closing)
            retire(c);
    }
}

void TcpComponent::dropStuck(TcpConnection *c)
{
    removeFromList(c);
    if (c == m_client)
        m_client = nullptr;
    c->m_closing = true;
    c->m_out.clear();
    c->m_outHead = 0;
    c->m_outBytes = 0;
    c->m_in.clear();
    if (c->m_fd >= 0)
    {
        // Cut with a reset: the kernel lets go at once of what it still holds
        // for a peer that will not read it.
        const linger cut{1, 0};
        ::setsockopt(c->m_fd, SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    }
    closeDescriptor(c);
    m_drops.push_back(c);
    scheduleDelivery();
}

void TcpComponent::removeFromList(TcpConnection *c)
{
    const auto it = std::find(m_list.begin(), m_list.end(), c);
    if (it != m_list.end())
    {
        const int index = int(it - m_list.begin());
        m_list.erase(it);
        m_keys.erase(m_keys.begin() + index);
        // Keep a walk in progress on the connection it stood on.
        if (index <= m_cursor)
            --m_cursor;
    }
    const auto arrival = std::find(m_arrivals.begin(), m_arrivals.end(), c);
    if (arrival != m_arrivals.end())
        m_arrivals.erase(arrival);
}

// ---- walking the list by address ------------------------------------------

bool TcpComponent::PeerKey::make(const QByteArray &address, PeerKey &key)
{
    key = PeerKey();
    char bytes[sizeof key.words] = {};
    if (address.size() >= qsizetype(sizeof bytes))
        return false;
    std::memcpy(bytes, address.constData(), size_t(address.size()));
    bytes[sizeof bytes - 1] = char(address.size());
    std::memcpy(key.words, bytes, sizeof bytes);
    return true;
}

bool TcpComponent::stepCursorTo(const QByteArray &address)
{
    PeerKey key;
    // No peer address is longer than a dotted IPv4 one: such a target matches none.
    if (m_server && PeerKey::make(address, key))
    {
        for (int i = m_cursor + 1; i < int(m_keys.size()); ++i)
        {
            if (m_keys[size_t(i)] == key)
            {
                m_cursor = i;
                return true;
            }
        }
    }
    m_cursor = -1;
    return false;
}

// ---- event delivery --------------------------------------------------------

void TcpComponent::reportError(const QString &message, TcpConnection *c)
{
    m_errors.push_back(PendingError{message, c});
    scheduleDelivery();
}

void TcpComponent::markReady(TcpConnection *c)
{
    if (!c->m_queued)
    {
        c->m_queued = true;
        m_ready.push_back(c);
    }
    scheduleDelivery();
}

bool TcpComponent::hasWork() const
{
    return !m_errors.empty() || m_clientConnectPending || !m_drops.empty() || !m_acceptNotices.empty() ||
           !m_arrivals.empty() || !m_ready.empty();
}

void TcpComponent::scheduleDelivery()
{
    // While a handler runs nothing is scheduled: it resumes when the handler returns.
    if (m_deliveryScheduled || m_busy > 0 || m_polling)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &TcpComponent::deliverQueued, Qt::QueuedConnection);
}

void TcpComponent::deliverQueued()
{
    m_deliveryScheduled = false;
    deliver();
}

void TcpComponent::deliver()
{
    if (m_busy > 0 || m_delivering)
        return;
    // Handlers post nothing while the batch runs: it goes on with their work.
    const bool wasScheduled = m_deliveryScheduled;
    m_deliveryScheduled = true;
    m_delivering = true;
    for (int i = 0; i < DeliveryBatch; ++i)
    {
        if (!deliverOne())
            break;
    }
    m_delivering = false;
    m_deliveryScheduled = wasScheduled;
    if (hasWork())
        scheduleDelivery();
}

bool TcpComponent::deliverOne()
{
    if (!m_errors.empty())
    {
        PendingError e = std::move(m_errors.front());
        m_errors.pop_front();
        TcpConnection *c = e.connection.data();
        if (c)
            c->m_sendRefusalPending = false;
        runHandler([&] { emit OnError(e.message, c); });
        return true;
    }
    if (m_clientConnectPending && m_client)
    {
        m_clientConnectPending = false;
        TcpConnection *c = m_client;
        c->m_announced = true;
        runHandler([&] { emit OnConnect(c); });
        return true;
    }
    m_clientConnectPending = false;
    if (!m_drops.empty())
    {
        TcpConnection *c = m_drops.front();
        m_drops.pop_front();
        QPointer<TcpConnection> alive = c;
        runHandler([&] { emit OnDrop(c); });
        if (alive)
            c->deleteLater();
        return true;
    }
    if (!m_acceptNotices.empty())
    {
        const bool accepting = m_acceptNotices.front();
        m_acceptNotices.pop_front();
        runHandler([&] { emit OnAcceptingChange(accepting); });
        return true;
    }
    if (!m_arrivals.empty())
    {
        TcpConnection *c = m_arrivals.front();
        m_arrivals.pop_front();
        // The newest connection stands right behind the listener.
        m_list.insert(m_list.begin(), c);
        PeerKey key;
        PeerKey::make(c->m_peerBytes, key);
        m_keys.insert(m_keys.begin(), key);
        if (m_cursor >= 0)
            ++m_cursor;
        c->m_announced = true;
        runHandler([&] { emit OnAccept(c); });
        return true;
    }
    while (!m_ready.empty())
    {
        QPointer<TcpConnection> c = std::move(m_ready.front());
        m_ready.pop_front();
        if (!c)
            continue;
        c->m_queued = false;
        if (c->m_closing || !c->m_announced)
            continue;
        if (!c->m_in.isEmpty())
        {
            c->m_readThisEvent = false;
            runHandler([&] { emit OnReceive(c); });
            // Bytes beyond one read raise a later, separate event. A handler
            // that did not read waits for the next arrival instead of spinning.
            if (c && !c->m_closing && c->m_readThisEvent && (!c->m_in.isEmpty() || c->m_peerClosed))
                markReady(c);
            return true;
        }
        if (c->m_peerClosed && !c->m_endReported)
        {
            // The peer has closed: one empty read, then the connection is dropped.
            c->m_endReported = true;
            runHandler([&] { emit OnReceive(c); });
            if (c && !c->m_closing)
            {
                removeFromList(c);
                if (c == m_client)
                    m_client = nullptr;
                retire(c);
            }
            return true;
        }
    }
    return false;
}
