// One connection on its descriptor: reads into a buffer of exactly what
// came, and sends straight to the kernel, queueing only what it cannot take.

#include "epollengine.h"

#include <sys/socket.h>
#include <unistd.h>

namespace
{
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
        // Exactly what came, in a buffer a reader was done with or one of its size.
        if (m_in.isEmpty())
            m_in = m_engine->filled(scratch, qsizetype(n));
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
        inputTaken();
    return data;
}

void EpollLink::readInto(QByteArray &into)
{
    QByteArray done;
    done.swap(into);
    into.swap(m_in);
    if (!into.isEmpty())
        inputTaken();
    m_engine->keepSpare(std::move(done));
}

void EpollLink::inputTaken()
{
    // Input is watched again if a full read had stopped it. Every other
    // change of what the link waits for brings the set in line at once, so
    // a link whose input is watched still is in line.
    if (!(m_watched & EPOLLIN))
        watch();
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
    // Straight to the kernel while nothing waits before it; the rest of the
    // work is for a kernel that does not take the whole text.
    if (m_outBytes == 0)
    {
        const ssize_t sent = SendSome(m_fd, bytes.constData(), size_t(bytes.size()));
        return sent == bytes.size() || keepUnsent(bytes, sent);
    }
    return keepUnsent(bytes, 0);
}

bool EpollLink::keepUnsent(const QByteArray &bytes, qint64 sent)
{
    if (sent < 0)
    {
        writeFailed(errno);
        return false;
    }
    // What the kernel does not take now waits in order, sent as the socket
    // turns writable. Shared, not copied: the same text to many links is held
    // once.
    if (m_outBytes == 0)
        m_outHead = sent;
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
