#pragma once

#include <functional>

// Turns the event loop until done() holds or ms pass, and says whether it held.
// With everyMs 0 it checks after every turn and never sleeps between them, so
// a server in this process answers at once; otherwise it checks every everyMs
// (for checks that cost, like a call to an outside tool).
bool WaitUntil(const std::function<bool()> &done, int ms = 10000, int everyMs = 0);
