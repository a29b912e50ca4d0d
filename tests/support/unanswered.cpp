#include "unanswered.h"

#include "waits.h"

#ifdef _WIN32

const char *UnansweredPort::unsupported()
{
    return "Winsock shows no listener's queue of waiting connections, so a port "
           "that drops every SYN cannot be made and seen to be full";
}

UnansweredPort::UnansweredPort() = default;
UnansweredPort::~UnansweredPort() = default;

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
sockaddr_in Loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The connections waiting in a listener's queue, and the most it holds
// (Linux reports them for a listening socket in tcpi_unacked and tcpi_sacked).
bool QueueFull(int listener)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    return info.tcpi_unacked > info.tcpi_sacked;
}
} // namespace

const char *UnansweredPort::unsupported()
{
    return nullptr;
}

UnansweredPort::UnansweredPort()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    // A queue of one: Linux takes one connection more than that, then drops
    // SYNs. Larger than 0, so the two that fill it need no SYN cookies.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return;
    m_port = ntohs(address.sin_port);
    const sockaddr_in server = Loopback(m_port);
    for (int &filler : m_fillers)
    {
        filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (filler < 0 || ::connect(filler, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0)
            return;
    }
    // The last handshake ends in the listener's queue a moment after connect
    // returns; wait until the kernel says it is full.
    m_ready = WaitUntil([this] { return QueueFull(m_listener); }, 5000);
}

UnansweredPort::~UnansweredPort()
{
    for (int filler : m_fillers)
    {
        if (filler >= 0)
            ::close(filler);
    }
    if (m_listener >= 0)
        ::close(m_listener);
}

#endif
