// The epoll set and what it reports: links and the listener are the
// descriptors it watches (epollengine.h).

#include "epollengine.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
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

// The spares: enough for the reads of a busy turn, each the size of a usual
// message, so that they hold little while the server is idle.
constexpr size_t MaxSpares = 64;
constexpr qsizetype MaxSpareBytes = 1024;
} // namespace

EpollEngine::EpollEngine(NetEvents *events) : m_events(events)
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

EpollEngine::~EpollEngine()
{
    m_wait.reset();
    m_notifier.reset();
    if (m_epoll >= 0)
        ::close(m_epoll);
}

std::unique_ptr<NetLink> EpollEngine::adopt(qintptr descriptor, void *context, QString *error)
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

std::unique_ptr<NetLink> EpollEngine::connectTo(const QHostAddress &address, quint16 port, const QHostAddress &source,
                                                void *context, QString *error)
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

std::unique_ptr<NetListener> EpollEngine::listen(const QHostAddress &address, quint16 port, int backlog,
                                                 NetListenEvents *events, QString *error)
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

bool EpollEngine::registerLink(EpollLink &link, QString *error)
{
    const int failed = link.watch(false);
    if (failed != 0)
        *error = SystemError(failed);
    return failed == 0;
}

QByteArray EpollEngine::filled(const char *bytes, qsizetype size)
{
    if (m_spares.empty() || m_spares.back().capacity() < size)
        return QByteArray(bytes, size);
    QByteArray spare = std::move(m_spares.back());
    m_spares.pop_back();
    // Sized to exactly what came: nothing of the message before remains.
    spare.resize(size);
    std::memcpy(spare.data(), bytes, size_t(size));
    return spare;
}

void EpollEngine::keepSpare(QByteArray &&bytes)
{
    // A buffer still shared (a text queued for a slow reader) would be copied
    // at the next fill, saving nothing; a null one has nothing to give.
    if (bytes.isNull() || !bytes.isDetached() || bytes.capacity() > MaxSpareBytes || m_spares.size() >= MaxSpares)
        return;
    m_spares.push_back(std::move(bytes));
}

void EpollEngine::poll()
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

std::unique_ptr<NetEngine> NetEngine::create(NetEvents *events)
{
    return std::make_unique<EpollEngine>(events);
}
