// The listening socket on its descriptor, served from the epoll set.

#include "epollengine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Connections taken from the listener's queue per report, before the other
// descriptors of the set get their turn.
constexpr int AcceptBatch = 64;
} // namespace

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
