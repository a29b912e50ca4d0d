#pragma once

#include <cstdint>

// A TCP port for a listener that must be given one (a real window's Port
// field, a program's argument) rather than take port 0 and report it. It lies
// below the range the system takes source ports from, so no connection takes
// it between this call and the listener, and no socket holds it in any state
// on any address. Each process walks its own stretch of ports; one process
// never gets the same port twice. 0 when none is left.
//
// On Linux the port stays reserved for the rest of the process (see ReservePort), so
// a test running beside this one cannot pick it too in the time before this
// one's listener takes it, nor between two listeners on it.
std::uint16_t FreePort();

// Takes the port for this process if no socket holds it: a socket bound to it
// on every address that never listens, which keeps other pickers off while a
// listener of ours (which sets SO_REUSEADDR) can still take the port, and a
// connection to it is refused. Returns the port, or 0 when it is held. On
// Windows, where a listener cannot take a port beside such a socket, the port
// is only checked and remembered.
std::uint16_t ReservePort(std::uint16_t port);

// Gives up this process's reservation of the port, for a test that must bind
// the port itself without SO_REUSEADDR.
void ReleasePort(std::uint16_t port);

// True when no TCP socket holds the port in any state (listening, connected,
// TIME_WAIT) on any IPv4 address: a listener on every address, with or
// without address reuse, can take it.
bool PortUnheld(std::uint16_t port);
