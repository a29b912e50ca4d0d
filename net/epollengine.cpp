// The Linux engine: every connection is served straight on its descriptor
// through one epoll set, watched by a single notifier: one poll entry for the
// event loop however many clients there are, one read() per arrival into a
// buffer of its exact size, and one send() straight to the kernel per text.

#include "netengine.h"
#include "systemerror.h"

#include <QSocketNotifier>

#include <deque>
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
// Readiness reports taken from the kernel per call.
constexpr int PollBatch = 64;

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

class EpollEngine;

class EpollLink final : public NetLink
{
public:
    EpollLink(EpollEngine *engine, int fd, void *tag) : m_engine(engine), m_fd(fd) { context = tag; }
    ~EpollLink() override;

    QHostAddress peerAddress() const override;
    qintptr descriptor() const override { return m_fd; }
    qint64 bytesAvailable() const override { return m_in.size(); }
    qint64 bytesToWrite() const override { return m_outBytes; }
    QByteArray read() override;
    bool write(const QByteArray &bytes) override;
    bool flush() override;
    void linger() override;
    void cut() override;

    // Called by the engine's poll.
    void ready(quint32 events);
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
    QByteArray m_in;              // read from the kernel, waiting for read()
    std::deque<QByteArray> m_out; // accepted by write(), waiting for the kernel
    qsizetype m_outHead = 0;      // bytes of m_out.front() already sent
    qint64 m_outBytes = 0;        // all bytes waiting in m_out
    quint32 m_watched = 0;        // the events the epoll set watches
    bool m_inputEnded = false;    // the peer closed, or reading failed
    bool m_writeDead = false;     // nothing more can be sent
    bool m_lingering = false;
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
    }
    ~EpollEngine() override
    {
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

    bool control(int op, int fd, quint32 events, EpollLink *link)
    {
        epoll_event event{};
        event.events = events;
        event.data.ptr = link;
        if (m_epoll < 0)
        {
            errno = EBADF;
            return false;
        }
        return ::epoll_ctl(m_epoll, op, fd, &event) == 0;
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
        epoll_event events[PollBatch];
        int n;
        do
            n = ::epoll_wait(m_epoll, events, PollBatch, 0);
        while (n < 0 && errno == EINTR);
        // Only the sockets are touched here; the owner serves what they
        // reported once the batch is done, so no link named in it goes away
        // while it is handled.
        m_events->netBatchStarted();
        for (int i = 0; i < n; ++i)
            static_cast<EpollLink *>(events[i].data.ptr)->ready(events[i].events);
        m_events->netBatchFinished();
    }

    NetEvents *m_events;
    int m_epoll = -1;
    QString m_failure;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::vector<char> m_scratch; // one read's worth, shared by every link
};

EpollLink::~EpollLink()
{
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
    return 0;
}

void EpollLink::writeFailed(int error)
{
    // Nothing more can go out. A peer that went away is seen by the read side,
    // after what it sent last; any other failure ends the link.
    m_out.clear();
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
    m_out.clear();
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
