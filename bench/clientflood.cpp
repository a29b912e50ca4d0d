// clientflood: how late the real client window answers while one peer floods
// its conversation. A scripted server on loopback (a thread of its own, plain
// sockets) sends the shown QuilletClient window 100 messages that are each one
// unbroken word filling a whole read, then 20000 short ones spread over 10 s.
// Meanwhile a 10 ms timer in the window's thread records how late it fires.
//
//   QT_QPA_PLATFORM=offscreen clientflood [LONG [SHORT [SHORT_SECS]]]
//
// Prints the timer's lateness (max and p99, during and after the flood), how
// many messages went out, how long that took, and the process's peak RSS.
// Each message is sent once the client has taken the last one from the kernel,
// so every message arrives as a read of its own, as it would from a slow peer.
// A client that freezes holds the peer back: each phase gives up after
// FLOOD_LIMIT_SECS (default 120) and says how far it came.
#include "client.h"
#include "messagebox.h"
#include "tcpcomponent.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

long PeakRssKiB()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

bool SendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// What the peer thread reports back.
struct Progress
{
    std::atomic<int> longSent{0};
    std::atomic<int> shortSent{0};
    std::atomic<qint64> longMs{0};
    std::atomic<qint64> shortMs{0};
    std::atomic<bool> done{false};
};

// Waits, bounded, until the client has read everything from its socket.
bool WaitTaken(int clientFd, Clock::time_point giveUp)
{
    int waiting = 0;
    while (::ioctl(clientFd, FIONREAD, &waiting) == 0 && waiting > 0)
    {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void Flood(int peerFd, int clientFd, int longCount, int shortCount, int shortSecs, int limitSecs, Progress &progress)
{
    const QByteArray head = "msg 10.0.0.2 ";
    // One read takes at most MaxRead bytes: the word fills it.
    const QByteArray word(int(TcpComponent::MaxRead) - head.size(), 'w');
    const QByteArray longMessage = head + word;

    auto start = Clock::now();
    auto giveUp = start + std::chrono::seconds(limitSecs);
    for (int i = 0; i < longCount; ++i)
    {
        if (!WaitTaken(clientFd, giveUp) || !SendAll(peerFd, longMessage))
            break;
        progress.longSent = i + 1;
    }
    WaitTaken(clientFd, giveUp);
    progress.longMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

    start = Clock::now();
    giveUp = start + std::chrono::seconds(limitSecs);
    const auto spacing = std::chrono::microseconds(qint64(shortSecs) * 1000000 / std::max(1, shortCount));
    for (int i = 0; i < shortCount; ++i)
    {
        std::this_thread::sleep_until(start + spacing * i);
        if (!WaitTaken(clientFd, giveUp) || !SendAll(peerFd, head + "short message " + QByteArray::number(i)))
            break;
        progress.shortSent = i + 1;
    }
    WaitTaken(clientFd, giveUp);
    progress.shortMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    progress.done = true;
}

struct Lateness
{
    std::vector<qint64> samples; // microseconds
    qint64 worst = 0;
    qint64 worstAt = 0; // ms since the start, of the latest tick
    void add(qint64 us, qint64 atMs)
    {
        us = std::max<qint64>(0, us);
        if (us > worst)
        {
            worst = us;
            worstAt = atMs;
        }
        samples.push_back(us);
    }
    qint64 max() const { return worst; }
    qint64 p99() const
    {
        if (samples.empty())
            return 0;
        std::vector<qint64> sorted = samples;
        const size_t at = std::min(sorted.size() - 1, sorted.size() * 99 / 100);
        std::nth_element(sorted.begin(), sorted.begin() + qsizetype(at), sorted.end());
        return sorted[at];
    }
};
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletClient"));
    const int longCount = argc > 1 ? std::atoi(argv[1]) : 100;
    const int shortCount = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int shortSecs = argc > 3 ? std::atoi(argv[3]) : 10;
    const int limitSecs =
        qEnvironmentVariableIsSet("FLOOD_LIMIT_SECS") ? qEnvironmentVariableIntValue("FLOOD_LIMIT_SECS") : 120;
    SetMessageBoxHook([](const ShownBox &box)
                      { std::fprintf(stderr, "box: %s: %s\n", qPrintable(box.caption), qPrintable(box.text)); });

    // The scripted server: one connection on loopback.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    {
        std::perror("clientflood: listen");
        return 1;
    }

    TfQuilletClient window;
    window.show();
    if (!QTest::qWaitForWindowActive(&window, 3000) && !QTest::qWaitForWindowExposed(&window, 1000))
        std::fprintf(stderr, "clientflood: the window was not exposed; going on\n");
    QCoreApplication::processEvents();
    auto *ip = window.findChild<QLineEdit *>(QStringLiteral("edServerIP"));
    auto *port = window.findChild<QLineEdit *>(QStringLiteral("edServerPort"));
    auto *connectButton = window.findChild<QPushButton *>(QStringLiteral("btConnect"));
    auto *component = window.findChild<TcpComponent *>(QStringLiteral("ltcpClient"));
    if (!ip || !port || !connectButton || !component)
    {
        std::fprintf(stderr, "clientflood: a control of the client window was not found\n");
        return 1;
    }
    ip->setText(QStringLiteral("127.0.0.1"));
    port->setText(QString::number(ntohs(addr.sin_port)));
    QTest::mouseClick(connectButton, Qt::LeftButton);
    const int peerFd = ::accept(listener, nullptr, nullptr);
    QElapsedTimer wait;
    wait.start();
    while (!component->clientConnection() && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (peerFd < 0 || !component->clientConnection())
    {
        std::fprintf(stderr, "clientflood: the client did not connect\n");
        return 1;
    }
    const int clientFd = component->clientConnection()->socketDescriptor();

    Progress progress;
    Lateness during, after;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed();
    qint64 finishedAt = -1;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout,
                     [&]
                     {
                         const qint64 now = clock.nsecsElapsed();
                         const qint64 late = (now - last) / 1000 - 10000;
                         last = now;
                         if (finishedAt < 0)
                         {
                             during.add(late, now / 1000000);
                             if (progress.done)
                                 finishedAt = now;
                         }
                         else
                         {
                             after.add(late, now / 1000000);
                             // Two quiet seconds after the flood, then stop.
                             if (now - finishedAt > 2000000000LL)
                                 QCoreApplication::quit();
                         }
                     });
    tick.start();
    std::thread peer(Flood, peerFd, clientFd, longCount, shortCount, shortSecs, limitSecs, std::ref(progress));
    app.exec();
    peer.join();

    std::printf("long messages: %d of %d (%lld bytes each) in %lld ms\n", progress.longSent.load(), longCount,
                static_cast<long long>(TcpComponent::MaxRead), static_cast<long long>(progress.longMs.load()));
    std::printf("short messages: %d of %d in %lld ms (paced over %d s)\n", progress.shortSent.load(), shortCount,
                static_cast<long long>(progress.shortMs.load()), shortSecs);
    std::printf("timer lateness during the flood: max %.1f ms (at %lld ms), p99 %.1f ms (%zu ticks)\n",
                during.max() / 1000.0, static_cast<long long>(during.worstAt), during.p99() / 1000.0,
                during.samples.size());
    std::printf("timer lateness after the flood:  max %.1f ms, p99 %.1f ms (%zu ticks)\n", after.max() / 1000.0,
                after.p99() / 1000.0, after.samples.size());
    std::printf("peak RSS: %.1f MiB\n", PeakRssKiB() / 1024.0);
    ::close(peerFd);
    ::close(listener);
    return 0;
}
