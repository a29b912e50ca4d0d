#pragma once

#include <QtGlobal>

// A port on 127.0.0.1 that never answers a connection attempt, as a server on
// a machine that is off: a listener whose queue of waiting connections is full
// (two connections that nobody accepts), so Linux drops every further SYN
// without a reply, and the attempt waits as long as its side allows.
class UnansweredPort
{
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort &) = delete;
    UnansweredPort &operator=(const UnansweredPort &) = delete;

    // True once the queue is full: from then on no SYN is answered.
    bool isReady() const { return m_ready; }
    // Why this system can make no such port (a test skips), or nullptr.
    static const char *unsupported();
    quint16 port() const { return m_port; }

private:
    // Descriptors on Linux; never opened on Windows.
    int m_listener = -1;
    int m_fillers[2] = {-1, -1};
    quint16 m_port = 0;
    bool m_ready = false;
};
