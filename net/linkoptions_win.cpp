// The link options on Winsock: keep-alive timings, the retransmission bound
// and fixed buffer sizes, set on the socket itself (Qt leaves the send buffer
// size alone on Windows and has no keep-alive timings).

#include "netengine.h"

#include <winsock2.h>
#include <mstcpip.h>

#include "tcpoptions_win.h"

#include <algorithm>

namespace
{
bool SetOption(SOCKET s, int level, int name, int value)
{
    return ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), int(sizeof value)) == 0;
}
} // namespace

void ApplyLinkOptions(qintptr descriptor, const NetLinkOptions &options)
{
    const SOCKET s = SOCKET(descriptor);
    if (descriptor < 0 || s == INVALID_SOCKET)
        return;
    SetOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
    // Each timing on its own where the system has them; older systems take
    // idle and interval together (in ms) and probe a fixed 10 times.
    const bool timings = SetOption(s, IPPROTO_TCP, TCP_KEEPIDLE, options.keepAliveIdleSecs) &&
                         SetOption(s, IPPROTO_TCP, TCP_KEEPINTVL, options.keepAliveIntervalSecs);
    if (!timings)
    {
        tcp_keepalive values{};
        values.onoff = 1;
        values.keepalivetime = ULONG(options.keepAliveIdleSecs) * 1000;
        values.keepaliveinterval = ULONG(options.keepAliveIntervalSecs) * 1000;
        DWORD returned = 0;
        ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, DWORD(sizeof values), nullptr, 0, &returned, nullptr, nullptr);
    }
    SetOption(s, IPPROTO_TCP, TCP_KEEPCNT, options.keepAliveCount);
    // Windows bounds the retransmissions of unacknowledged bytes in whole
    // seconds; a bound below one second is one second.
    if (options.userTimeoutMs > 0)
        SetOption(s, IPPROTO_TCP, TCP_MAXRT, std::max(1, (options.userTimeoutMs + 999) / 1000));
    // Windows has no bound on the bytes it holds unsent apart from the send
    // buffer itself, which is fixed below: options.unsentBytes has no form here.
    if (options.sendBufferBytes > 0)
        SetOption(s, SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes);
    if (options.receiveBufferBytes > 0)
        SetOption(s, SOL_SOCKET, SO_RCVBUF, options.receiveBufferBytes);
}
