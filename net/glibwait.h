#pragma once

#include <sys/epoll.h>

#include <memory>

typedef struct _GPollFD GPollFD;

// One wait per wake-up of the main thread. Qt's glib event loop waits in
// poll() on glib's wake-up descriptor and on every socket notifier; with the
// epoll engine the only notifier is the engine's set, so each wake-up would
// cost a poll() and then the engine's own epoll_wait(). This wait takes the
// place of glib's poll function on the main context: while glib watches
// exactly its wake-up and the engine's set, it waits once, in epoll_wait() on
// the set, into which the wake-up is added, and keeps what the set reported
// for the engine. Whenever glib watches anything else (another notifier, or
// only part of the list), glib's own poll function waits, and the wake-up
// leaves the set again so that it cannot make the set look ready.
class GlibWait
{
public:
    // Readiness reports taken from the set: by the wait, or by the engine
    // itself; the engine serves them from next on. An entry with a null
    // pointer is skipped (its watch went away meanwhile).
    struct Batch
    {
        static constexpr int Size = 64;
        epoll_event events[Size];
        int count = 0;
        int next = 0;
        bool isEmpty() const { return next >= count; }
    };

    // Waits on this set from now on where glib runs the main thread's event
    // loop and no other set has the wait; null otherwise (then the engine's
    // notifier is served by whatever waits).
    static std::unique_ptr<GlibWait> install(int epollDescriptor, Batch *batch);
    // Glib's own poll function again; the wake-up leaves the set.
    ~GlibWait();

    // Glib's own wait, poll, over the descriptors glib watches, where the wait
    // is not the set's. Reports already taken from the set (taken, null off
    // the thread that owns them) are due now: if the set epollDescriptor is
    // among fds, the wait does not block and the set reads ready.
    using PollFunction = int (*)(GPollFD *fds, unsigned count, int timeout);
    static int fallback(PollFunction poll, GPollFD *fds, unsigned count, int timeout, int epollDescriptor,
                        const Batch *taken);

    GlibWait(const GlibWait &) = delete;
    GlibWait &operator=(const GlibWait &) = delete;

private:
    GlibWait() = default;
};
