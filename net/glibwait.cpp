// The main thread's single wait for the epoll engine (see glibwait.h). Only
// glib's public API: the main context's poll function is replaced, and the
// wake-up descriptor is found among the descriptors the context watches.

#include "glibwait.h"

#include "netengine.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace
{
// The one wait there is: glib's poll function is one per process.
struct WaitState
{
    GMainContext *context = nullptr;
    GPollFunc original = nullptr;
    int wakeUp = -1; // glib's wake-up (an eventfd)
    int epoll = -1;  // the engine's set
    GlibWait::Batch *batch = nullptr;
    pthread_t owner{};
    bool wakeUpInSet = false;
};
WaitState g_wait;
bool g_installed = false;
std::atomic<quint64> g_fastWaits{0};
std::atomic<quint64> g_fallbackWaits{0};

bool IsEventDescriptor(int fd)
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[64];
    const ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

// Glib watches its wake-up first among the descriptors of its own priority,
// the socket notifiers' after it: the first eventfd on the list.
int FindWakeUp(GMainContext *context)
{
    if (!g_main_context_acquire(context))
        return -1;
    std::vector<GPollFD> fds(16);
    gint timeout = 0;
    gint n = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), gint(fds.size()));
    if (n > gint(fds.size()))
    {
        fds.resize(size_t(n));
        n = g_main_context_query(context, G_MAXINT, &timeout, fds.data(), gint(fds.size()));
    }
    g_main_context_release(context);
    for (gint i = 0; i < n && i < gint(fds.size()); ++i)
    {
        if ((fds[size_t(i)].events & G_IO_IN) && IsEventDescriptor(fds[size_t(i)].fd))
            return fds[size_t(i)].fd;
    }
    return -1;
}

// The wake-up is in the set only while the single wait is taken: under
// glib's own poll it would make the set look ready with nothing for the
// engine.
bool PutWakeUpInSet(bool in)
{
    if (g_wait.wakeUpInSet == in)
        return true;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr; // no watch: glib's own
    if (::epoll_ctl(g_wait.epoll, in ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, g_wait.wakeUp, &event) != 0 && in)
        return false;
    g_wait.wakeUpInSet = in;
    return true;
}

gint GlibPoll(GPollFD *fds, guint count, gint timeout)
{
    g_fallbackWaits.fetch_add(1, std::memory_order_relaxed);
    const bool mainThread = pthread_equal(pthread_self(), g_wait.owner);
    if (mainThread)
        PutWakeUpInSet(false);
    return GlibWait::fallback(g_wait.original, fds, count, timeout, g_wait.epoll, mainThread ? g_wait.batch : nullptr);
}

gint EnginePoll(GPollFD *fds, guint count, gint timeout)
{
    if (count != 2 || !pthread_equal(pthread_self(), g_wait.owner))
        return GlibPoll(fds, count, timeout);
    GPollFD *wake = nullptr;
    GPollFD *set = nullptr;
    for (guint i = 0; i < count; ++i)
    {
        // Input only: errors and hang-ups are reported whether asked for or not.
        if ((fds[i].events & ~(G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != G_IO_IN)
            continue;
        if (fds[i].fd == g_wait.wakeUp)
            wake = &fds[i];
        else if (fds[i].fd == g_wait.epoll)
            set = &fds[i];
    }
    if (!wake || !set || !PutWakeUpInSet(true))
        return GlibPoll(fds, count, timeout);

    g_fastWaits.fetch_add(1, std::memory_order_relaxed);
    wake->revents = 0;
    set->revents = 0;
    GlibWait::Batch &batch = *g_wait.batch;
    // Reports still unserved: nothing to wait for.
    if (batch.isEmpty())
    {
        batch.count = 0;
        batch.next = 0;
        const int n = ::epoll_wait(g_wait.epoll, batch.events, GlibWait::Batch::Size, timeout);
        if (n < 0)
            return errno == EINTR ? 0 : -1;
        for (int i = 0; i < n; ++i)
        {
            if (batch.events[i].data.ptr == nullptr)
                wake->revents = G_IO_IN;
            else
                batch.events[batch.count++] = batch.events[i];
        }
    }
    if (!batch.isEmpty())
        set->revents = G_IO_IN;
    return (wake->revents != 0 ? 1 : 0) + (set->revents != 0 ? 1 : 0);
}
} // namespace

int GlibWait::fallback(PollFunction poll, GPollFD *fds, unsigned count, int timeout, int epollDescriptor,
                       const Batch *taken)
{
    // Reports already taken for the engine: its notifier is due now.
    GPollFD *set = nullptr;
    if (taken && !taken->isEmpty())
    {
        for (guint i = 0; i < count; ++i)
        {
            if (fds[i].fd == epollDescriptor)
                set = &fds[i];
        }
    }
    if (set)
        timeout = 0;
    gint ready = poll(fds, count, timeout);
    if (set && ready >= 0)
    {
        if (set->revents == 0)
            ++ready;
        set->revents |= G_IO_IN;
    }
    return ready;
}

std::unique_ptr<GlibWait> GlibWait::install(int epollDescriptor, Batch *batch)
{
    if (g_installed || epollDescriptor < 0)
        return nullptr;
    // Only where Qt's glib event loop runs this thread on glib's main context.
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        return nullptr;
    GMainContext *context = g_main_context_default();
    const int wakeUp = FindWakeUp(context);
    if (wakeUp < 0)
        return nullptr;
    g_wait = WaitState();
    g_wait.context = context;
    g_wait.original = g_main_context_get_poll_func(context);
    g_wait.wakeUp = wakeUp;
    g_wait.epoll = epollDescriptor;
    g_wait.batch = batch;
    g_wait.owner = pthread_self();
    g_main_context_set_poll_func(context, EnginePoll);
    g_installed = true;
    return std::unique_ptr<GlibWait>(new GlibWait);
}

GlibWait::~GlibWait()
{
    if (g_main_context_get_poll_func(g_wait.context) == EnginePoll)
        g_main_context_set_poll_func(g_wait.context, g_wait.original);
    PutWakeUpInSet(false);
    g_wait = WaitState();
    g_installed = false;
}

NetMainLoopWaits MainLoopWaits()
{
    NetMainLoopWaits waits;
    waits.fast = g_fastWaits.load(std::memory_order_relaxed);
    waits.fallback = g_fallbackWaits.load(std::memory_order_relaxed);
    return waits;
}
