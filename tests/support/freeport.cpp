#include "freeport.h"

#ifdef _WIN32
#include <process.h>
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <utility>
#include <vector>

namespace
{
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NoSocket = INVALID_SOCKET;
void CloseSocket(Socket s)
{
    ::closesocket(s);
}
int ProcessId()
{
    return ::_getpid();
}
// Winsock wants to be started once in each process.
bool SocketsReady()
{
    static const bool ready = []
    {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}
Socket NewSocket()
{
    return SocketsReady() ? ::socket(AF_INET, SOCK_STREAM, 0) : NoSocket;
}
#else
using Socket = int;
constexpr Socket NoSocket = -1;
void CloseSocket(Socket s)
{
    ::close(s);
}
int ProcessId()
{
    return int(::getpid());
}
Socket NewSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
#endif

// The range the system takes source ports from; Linux's default when it
// cannot be read.
void SourcePortRange(int *low, int *high)
{
    *low = 32768;
    *high = 60999;
#ifdef _WIN32
    // Windows takes source ports from 49152 up, and under Wine the sockets
    // are the Linux host's. A Windows picker cannot hold its ports (below), so
    // it walks a stretch of its own, under the one Linux pickers beside it
    // take theirs from.
    *low = 32768 - 12000;
#else
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"))
    {
        int l = 0, h = 0;
        if (std::fscanf(f, "%d %d", &l, &h) == 2 && l > 0 && h >= l)
        {
            *low = l;
            *high = h;
        }
        std::fclose(f);
    }
#endif
}
// The ports this process has taken, each with the socket that holds it.
std::vector<std::pair<std::uint16_t, Socket>> &Reservations()
{
    static std::vector<std::pair<std::uint16_t, Socket>> reservations;
    return reservations;
}
} // namespace

bool PortUnheld(std::uint16_t port)
{
    // Without SO_REUSEADDR, a bind on the wildcard address conflicts with
    // every socket bound to the port on any address, whatever its state.
    // The servers bind with it, so what this bind takes they can take too.
    const Socket fd = NewSocket();
    if (fd == NoSocket)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    CloseSocket(fd);
    return free;
}

std::uint16_t ReservePort(std::uint16_t port)
{
#ifdef _WIN32
    // A Windows listener sets no SO_REUSEADDR (there it would let a second
    // listener share the port), so no socket may stay on a port it is to
    // take: the port is only checked.
    if (!PortUnheld(port))
        return 0;
    Reservations().emplace_back(port, NoSocket);
    return port;
#else
    // Bound without SO_REUSEADDR, so the bind fails if anything holds the
    // port; then the flag is set, so a listener that sets it too (as every
    // listener of ours does) may take the port beside this socket, which
    // never listens. Another process's probe sees the port held.
    const Socket fd = NewSocket();
    if (fd == NoSocket)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const int one = 1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one) != 0)
    {
        CloseSocket(fd);
        return 0;
    }
    Reservations().emplace_back(port, fd);
    return port;
#endif
}

void ReleasePort(std::uint16_t port)
{
    auto &reservations = Reservations();
    for (auto it = reservations.begin(); it != reservations.end(); ++it)
        if (it->first == port)
        {
            if (it->second != NoSocket)
                CloseSocket(it->second);
            reservations.erase(it);
            return;
        }
}

std::uint16_t FreePort()
{
    // A port of the source range can be taken, between this probe and the
    // listener, as the source of some connection: this test's, or another's
    // running beside it, bound to any loopback address. Ports below it are
    // not (above it when it leaves too few below).
    constexpr int Floor = 1024;
    constexpr int Widest = 12000;
    constexpr int Narrowest = 1000;
    int low = 0, high = 0;
    SourcePortRange(&low, &high);
    int first = 0, span = 0;
    if (low - Floor >= Narrowest)
    {
        span = low - Floor < Widest ? low - Floor : Widest;
        first = low - span;
    }
    else if (65535 - high >= Narrowest)
    {
        first = high + 1;
        span = 65535 - high < Widest ? 65535 - high : Widest;
    }
    if (span == 0)
        return 0;
    // Each process starts in its own place, and never goes back.
    static int next = int(unsigned(ProcessId()) * 37u % unsigned(span));
    static int taken = 0;
    while (taken < span)
    {
        const auto port = std::uint16_t(first + next);
        next = (next + 1) % span;
        ++taken;
        if (ReservePort(port) != 0)
            return port;
    }
    return 0;
}
