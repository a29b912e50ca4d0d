#pragma once

#include <cstdint>

// A TCP port for a listener that must be given one (a real window's Port
// field, a program's argument) rather than take port 0 and report it. It lies
// below the range the system takes source ports from, so no connection takes
// it between this call and the listener, and no socket holds it in any state
// on any address. Each process walks its own stretch of ports; one process
// never gets the same port twice. 0 when none is left.
std::uint16_t FreePort();

// True when no TCP socket holds the port in any state (listening, connected,
// TIME_WAIT) on any IPv4 address: a listener on every address, with or
// without address reuse, can take it.
bool PortUnheld(std::uint16_t port);
