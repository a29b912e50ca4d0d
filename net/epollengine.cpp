// The Linux engine: every connection, and the listener, is served straight
// on its descriptor through one epoll set, watched by a single notifier: one
// poll entry for the event loop however many clients there are, one read()
// per arrival into a buffer of its exact size, and one send() straight to the
// kernel per text. Where glib runs the event loop, the loop's own wait is the
// set's (glibwait.h): one epoll_wait() per wake-up.

#include "glibwait.h"
#include "netengine.h"
#include "systemerror.h"

#include <QList>
#include <QSocketNotifier>

#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace
{
// Connections taken from the listener's queue per report, before the other
// descriptors of the set get their turn.
constexpr int AcceptBatch = 64;

// In English whatever the locale: the windows show it after their own English words.
QString SystemError(int error)
{
    return SystemErrorText(error);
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

// Qt's words for the listener's usual failures, so that both engines say the
// same.
QString ListenError(int error)
{
    switch (error)
    {
    case EADDRINUSE:
        return QStringLiteral("The bound address is already in use");
    case EACCES:
        return QStringLiteral("The address is protected");
    case EADDRNOTAVAIL:
        return QStringLiteral("The address is not available");
    default:
        return SystemError(error);
    }
}

class EpollEngine;

// Whatever the set watches: it is told what the kernel reported.
class EpollWatch
{
public:
    virtual void ready(quint32 events) = 0;

protected:
    ~EpollWatch() = default;
};

class EpollLink final : public NetLink, public EpollWatch
{
public:
    EpollLink(EpollEngine *engine, int fd, void *tag) : m_engine(engine), m_fd(fd) { context = tag; }
    ~EpollLink() override;

    QHostAddress peerAddress() const override;
    QHostAddress localAddress() const override;
    qintptr descriptor() const override { return m_fd; }
    qint64 bytesAvailable() const override { return m_in.size(); }
    qint64 bytesToWrite() const override { return m_outBytes; }
    QByteArray read() override;
    bool write(const QByteArray &bytes) override;
    bool flush() override;
    void linger() override;
    void cut() override;

    void ready(quint32 events) override;
    // Brings the epoll set in line with what the link waits for: 0, or the
    // errno of a failure, which ends the link (reported when asked to).
    int watch(bool report = true);

    bool connecting = false;

private:
    void fillIn();
    // Hands queued bytes to the kernel until it takes no more: 0, or the
    // errno of a failed send.
    int drainQueue();
    void writeFailed(int error);
    void inputEnded();

    EpollEngine *m_engine;
    int m_fd;
    QByteArray m_in;           // read from the kernel, waiting for read()
    QList<QByteArray> m_out;   // accepted by write(), waiting for the kernel; an empty one holds no memory
    qsizetype m_outHead = 0;   // bytes of m_out.front() already sent
    qint64 m_outBytes = 0;     // all bytes waiting in m_out
    quint32 m_watched = 0;     // the events the epoll set watches
    bool m_inputEnded = false; // the peer closed, or reading failed
    bool m_writeDead = false;  // nothing more can be sent
    bool m_lingering = false;
};

// The listening socket: each connection taken from the kernel's queue goes
// to the owner as a descriptor.
class EpollListener final : public NetListener, public EpollWatch
{
public:
    EpollListener(EpollEngine *engine, int fd, NetListenEvents *events) : m_engine(engine), m_fd(fd), m_events(events)
    {
    }
    ~EpollListener() override;

    quint16 port() const override;
    void setAccepting(bool accepting) override
    {
        m_accepting = accepting;
        watch();
    }
    void ready(quint32 events) override;
    bool watch();

private:
    EpollEngine *m_engine;
    int m_fd;
    NetListenEvents *m_events;
    bool m_accepting = true;
    bool m_watched = false;
};

class EpollEngine final : public NetEngine
{
public:
    explicit EpollEngine(NetEvents *events) : m_events(events)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
        {
            m_failure = SystemError(errno);
            return;
        }
        m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_epoll), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { poll(); });
        m_wait = GlibWait::install(m_epoll, &m_batch);
    }
    ~EpollEngine() override
    {
        m_wait.reset();
        m_notifier.reset();
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    QString failure() const override { return m_failure; }

    std::unique_ptr<NetLink> adopt(qintptr descriptor, void *context, QString *error) override
    {
        const int fd = int(descriptor);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        SetLowDelay(fd);
        ApplyLinkOptions(fd, linkOptions());
        auto link = std::make_unique<EpollLink>(this, fd, context);
        if (!registerLink(*link, error))
            return nullptr;
        return link;
    }

    std::unique_ptr<NetLink> connectTo(const QHostAddress &address, quint16 port, const QHostAddress &source,
                                       void *context, QString *error) override
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            *error = SystemError(errno);
            return nullptr;
        }
        auto link = std::make_unique<EpollLink>(this, fd, context);
        if (!source.isNull())
        {
            const sockaddr_in local = IPv4Endpoint(source, 0);
            if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            {
                *error = SystemError(errno);
                return nullptr;
            }
        }
        SetLowDelay(fd);
        ApplyLinkOptions(fd, linkOptions());
        const sockaddr_in remote = IPv4Endpoint(address, port);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS &&
            errno != EINTR)
        {
            *error = SystemError(errno);
            return nullptr;
        }
        // The outcome comes as the socket turning writable, even when it is
        // already known: the owner hears of it from the event loop.
        link->connecting = true;
        if (!registerLink(*link, error))
            return nullptr;
        return link;
    }

    std::unique_ptr<NetListener> listen(const QHostAddress &address, quint16 port, int backlog, NetListenEvents *events,
                                        QString *error) override
    {
        if (m_epoll < 0)
        {
            *error = m_failure;
            return nullptr;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            *error = SystemError(errno);
            return nullptr;
        }
        auto listener = std::make_unique<EpollListener>(this, fd, events);
        // As Qt's listeners: a restart is not blocked by connections in
        // TIME_WAIT, while a second live listener is still refused.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in local = IPv4Endpoint(address, port);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 || ::listen(fd, backlog) != 0)
        {
            *error = ListenError(errno);
            return nullptr;
        }
        if (!listener->watch())
        {
            *error = SystemError(errno);
            return nullptr;
        }
        return listener;
    }

    bool control(int op, int fd, quint32 events, EpollWatch *watch)
    {
        epoll_event event{};
        event.events = events;
        event.data.ptr = watch;
        if (m_epoll < 0)
        {
            errno = EBADF;
            return false;
        }
        return ::epoll_ctl(m_epoll, op, fd, &event) == 0;
    }

    // A watch going away is no longer served from reports already taken.
    void forget(const EpollWatch *watch)
    {
        for (int i = m_batch.next; i < m_batch.count; ++i)
        {
            if (m_batch.events[i].data.ptr == watch)
                m_batch.events[i].data.ptr = nullptr;
        }
    }

    NetEvents *events() const { return m_events; }
    char *scratch()
    {
        if (m_scratch.empty())
            m_scratch.resize(size_t(NetLink::MaxRead));
        return m_scratch.data();
    }

private:
    bool registerLink(EpollLink &link, QString *error)
    {
        const int failed = link.watch(false);
        if (failed != 0)
            *error = SystemError(failed);
        return failed == 0;
    }

    void poll()
    {
        // The event loop's wait may have taken the reports already.
        if (m_batch.isEmpty())
        {
            int n;
            do
                n = ::epoll_wait(m_epoll, m_batch.events, GlibWait::Batch::Size, 0);
            while (n < 0 && errno == EINTR);
            m_batch.count = n > 0 ? n : 0;
            m_batch.next = 0;
        }
        // Only the sockets are touched here; the owner serves what they
        // reported once the batch is done, so no link named in it goes away
        // while it is handled.
        m_events->netBatchStarted();
        while (!m_batch.isEmpty())
        {
            const epoll_event &event = m_batch.events[m_batch.next++];
            // Null: glib's wake-up, or a watch gone since the report.
            if (auto *watch = static_cast<EpollWatch *>(event.data.ptr))
                watch->ready(event.events);
        }
        m_events->netBatchFinished();
    }

    NetEvents *m_events;
    int m_epoll = -1;
    QString m_failure;
    std::unique_ptr<QSocketNotifier> m_notifier;
    GlibWait::Batch m_batch;          // reports taken from the set, served from next on
    std::unique_ptr<GlibWait> m_wait; // the event loop's wait, where it is the set's
    std::vector<char> m_scratch;      // one read's worth, shared by every link
};

EpollListener::~EpollListener()
{
    if (m_watched)
        m_engine->control(EPOLL_CTL_DEL, m_fd, 0, this);
    m_engine->forget(this);
    ::close(m_fd);
}

quint16 EpollListener::port() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool EpollListener::watch()
{
    if (m_accepting == m_watched)
        return true;
    if (!m_engine->control(m_accepting ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, m_fd, EPOLLIN, this) && m_accepting)
        return false;
    m_watched = m_accepting;
    return true;
}

void EpollListener::ready(quint32)
{
    // The owner may stop accepting with any connection it is handed.
    for (int i = 0; i < AcceptBatch && m_accepting; ++i)
    {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
        {
            m_events->netAccepted(fd);
            continue;
        }
        const int error = errno;
        switch (error)
        {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return;
        // A connection that failed while it waited, or a signal: the next one.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            continue;
        default:
            // No busy loop on a queue that cannot be taken from: the owner
            // decides when to try again.
            setAccepting(false);
            m_events->netAcceptFailed(error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM,
                                      SystemError(error));
            return;
        }
    }
}

EpollLink::~EpollLink()
{
    m_engine->forget(this);
    if (m_fd < 0)
        return;
    if (m_watched != 0)
        m_engine->control(EPOLL_CTL_DEL, m_fd, 0, this);
    ::close(m_fd);
}

QHostAddress EpollLink::peerAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

QHostAddress EpollLink::localAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return {};
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

int EpollLink::watch(bool report)
{
    quint32 want = 0;
    // Input is bounded: a link holding a full read waits on TCP back-pressure,
    // not in our memory.
    if (!connecting && !m_inputEnded && !m_lingering && m_in.size() < MaxRead)
        want |= EPOLLIN;
    if (connecting || (m_outBytes > 0 && !m_writeDead))
        want |= EPOLLOUT;
    if (want == m_watched)
        return 0;
    const int op = m_watched == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (m_engine->control(op, m_fd, want, this) || op == EPOLL_CTL_DEL)
    {
        m_watched = want;
        return 0;
    }
    // A link the engine cannot watch cannot be served: it ends.
    const int error = errno != 0 ? errno : EBADF;
    if (m_watched != 0)
        m_engine->control(EPOLL_CTL_DEL, m_fd, 0, this);
    m_watched = 0;
    m_inputEnded = true;
    m_writeDead = true;
    if (report)
        m_engine->events()->netFailed(this, SystemError(error));
    return error;
}

void EpollLink::ready(quint32 events)
{
    if (connecting)
    {
        connecting = false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
        {
            m_inputEnded = true;
            m_writeDead = true;
            watch();
            m_engine->events()->netFailed(this, SystemError(error));
            return;
        }
        if (watch() == 0)
            m_engine->events()->netConnected(this);
        return;
    }
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && m_outBytes > 0 && !m_writeDead)
    {
        if (const int error = drainQueue())
            writeFailed(error);
        else if (m_outBytes == 0)
            m_engine->events()->netDrained(this);
        watch();
    }
    if ((m_watched & EPOLLIN) && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        fillIn();
}

void EpollLink::fillIn()
{
    const qsizetype room = MaxRead - m_in.size();
    if (room <= 0)
    {
        watch();
        return;
    }
    char *scratch = m_engine->scratch();
    ssize_t n;
    do
        n = ::read(m_fd, scratch, size_t(room));
    while (n < 0 && errno == EINTR);
    if (n > 0)
    {
        // Exactly what came: one allocation of its size.
        if (m_in.isEmpty())
            m_in = QByteArray(scratch, qsizetype(n));
        else
            m_in.append(scratch, qsizetype(n));
        if (m_in.size() >= MaxRead)
            watch();
        m_engine->events()->netReadable(this);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    // A peer's close (FIN, RST or crash) is the end of the conversation; any
    // other failure is reported as one.
    const int error = n < 0 ? errno : 0;
    inputEnded();
    if (error != 0 && !IsPeerGone(error))
        m_engine->events()->netFailed(this, SystemError(error));
    else
        m_engine->events()->netPeerClosed(this);
}

void EpollLink::inputEnded()
{
    m_inputEnded = true;
    watch();
}

QByteArray EpollLink::read()
{
    QByteArray data;
    data.swap(m_in);
    if (!data.isEmpty())
        watch(); // input is watched again if a full read had stopped it
    return data;
}

int EpollLink::drainQueue()
{
    while (!m_out.empty())
    {
        const QByteArray &front = m_out.front();
        const ssize_t n = SendSome(m_fd, front.constData() + m_outHead, size_t(front.size() - m_outHead));
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        m_outBytes -= n;
        m_outHead += n;
        if (m_outHead == front.size())
        {
            m_out.pop_front();
            m_outHead = 0;
        }
    }
    if (m_out.isEmpty())
        m_out = QList<QByteArray>();
    return 0;
}

void EpollLink::writeFailed(int error)
{
    // Nothing more can go out. A peer that went away is seen by the read side,
    // after what it sent last; any other failure ends the link.
    m_out = QList<QByteArray>();
    m_outHead = 0;
    m_outBytes = 0;
    m_writeDead = true;
    if (IsPeerGone(error))
    {
        watch();
        m_engine->events()->netDrained(this);
        return;
    }
    inputEnded();
    m_engine->events()->netFailed(this, SystemError(error));
}

bool EpollLink::write(const QByteArray &bytes)
{
    if (m_writeDead)
        return false;
    // Straight to the kernel while nothing waits before it. What the kernel
    // does not take now waits in order, sent as the socket turns writable.
    ssize_t sent = 0;
    if (m_outBytes == 0)
    {
        sent = SendSome(m_fd, bytes.constData(), size_t(bytes.size()));
        if (sent == bytes.size())
            return true;
        if (sent < 0)
        {
            writeFailed(errno);
            return false;
        }
        m_outHead = sent;
    }
    // Shared, not copied: the same text to many links is held once.
    m_out.push_back(bytes);
    m_outBytes += bytes.size() - sent;
    watch();
    return true;
}

bool EpollLink::flush()
{
    if (m_outBytes > 0 && !m_writeDead)
    {
        if (const int error = drainQueue())
            writeFailed(error);
        watch();
    }
    return m_outBytes == 0 || m_writeDead;
}

void EpollLink::linger()
{
    m_lingering = true;
    watch();
}

void EpollLink::cut()
{
    m_out = QList<QByteArray>();
    m_outHead = 0;
    m_outBytes = 0;
    m_in.clear();
    m_writeDead = true;
    m_inputEnded = true;
    // The close that follows resets: the kernel lets go at once of what it
    // still holds for a peer that will not read it.
    const struct linger reset
    {
        1, 0
    };
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    watch();
}
} // namespace

std::unique_ptr<NetEngine> NetEngine::create(NetEvents *events)
{
    return std::make_unique<EpollEngine>(events);
}
