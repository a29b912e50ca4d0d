// The process's descriptors, where the system has them: their limit, and a
// second descriptor for a socket.

#include "netengine.h"

#include <climits>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

#ifdef Q_OS_WIN
namespace
{
int g_connectionBudget = ConnectionBudget;
}
#endif

int DescriptorLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return int(limit.rlim_cur);
#elif defined(Q_OS_WIN)
    return g_connectionBudget + NetDescriptorReserve;
#else
    return INT_MAX;
#endif
}

#ifdef Q_OS_WIN
void SetConnectionBudget(int connections)
{
    g_connectionBudget = connections;
}
#endif

void RaiseDescriptorLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        // Going up to the hard limit needs no privilege.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}

qintptr DuplicateDescriptor(qintptr descriptor)
{
#ifdef Q_OS_UNIX
    // Closed on exec, as Qt's own: a child process must not keep the socket.
    return descriptor < 0 ? -1 : qintptr(::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0));
#elif defined(Q_OS_WIN)
    // Winsock's way to a second socket for the same connection, here for
    // this process itself; not inherited by a child, as Qt's own.
    WSAPROTOCOL_INFOW info{};
    if (descriptor < 0 || ::WSADuplicateSocketW(SOCKET(descriptor), ::GetCurrentProcessId(), &info) != 0)
        return -1;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? -1 : qintptr(copy);
#else
    Q_UNUSED(descriptor);
    return -1;
#endif
}

void CloseDescriptor(qintptr descriptor)
{
#ifdef Q_OS_UNIX
    if (descriptor >= 0)
        ::close(int(descriptor));
#elif defined(Q_OS_WIN)
    if (descriptor >= 0)
        ::closesocket(SOCKET(descriptor));
#else
    Q_UNUSED(descriptor);
#endif
}

#ifndef Q_OS_WIN
// Windows has its own form (linkoptions_win.cpp).
void ApplyLinkOptions(qintptr descriptor, const NetLinkOptions &options)
{
#ifdef Q_OS_UNIX
    const int fd = int(descriptor);
    if (fd < 0)
        return;
    const auto set = [fd](int level, int name, int value)
    { ::setsockopt(fd, level, name, &value, socklen_t(sizeof value)); };
    set(SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
    set(IPPROTO_TCP, TCP_KEEPIDLE, options.keepAliveIdleSecs);
#endif
#ifdef TCP_KEEPINTVL
    set(IPPROTO_TCP, TCP_KEEPINTVL, options.keepAliveIntervalSecs);
#endif
#ifdef TCP_KEEPCNT
    set(IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount);
#endif
#ifdef TCP_USER_TIMEOUT
    if (options.userTimeoutMs > 0)
        set(IPPROTO_TCP, TCP_USER_TIMEOUT, options.userTimeoutMs);
#endif
#ifdef TCP_NOTSENT_LOWAT
    if (options.unsentBytes > 0)
        set(IPPROTO_TCP, TCP_NOTSENT_LOWAT, options.unsentBytes);
#endif
    if (options.sendBufferBytes > 0)
        set(SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes);
    if (options.receiveBufferBytes > 0)
        set(SOL_SOCKET, SO_RCVBUF, options.receiveBufferBytes);
#else
    Q_UNUSED(descriptor);
    Q_UNUSED(options);
#endif
}
#endif
