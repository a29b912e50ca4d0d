// Stop signals on POSIX systems: the handler writes the signal's number to a
// pipe whose other end a socket notifier watches, so the work is done in the
// event loop, never inside the handler.

#include "stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr int Watched[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[sizeof Watched / sizeof Watched[0]];

void OnSignal(int number)
{
    // Only async-signal-safe calls; errno is the interrupted code's.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

bool MakePipe()
{
    if (::pipe(g_pipe) != 0)
        return false;
    for (const int fd : g_pipe)
    {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void ClosePipe()
{
    for (int &fd : g_pipe)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (g_pipe[0] >= 0 || !MakePipe())
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readPending);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // System calls the signal interrupts go on, rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof Watched / sizeof Watched[0]; ++i)
        ::sigaction(Watched[i], &action, &g_previous[i]);
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    for (size_t i = 0; i < sizeof Watched / sizeof Watched[0]; ++i)
        ::sigaction(Watched[i], &g_previous[i], nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ClosePipe();
}

void StopSignals::readPending()
{
    unsigned char numbers[16];
    ssize_t n;
    while ((n = ::read(g_pipe[0], numbers, sizeof numbers)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            emit stopRequested(numbers[i]);
}
