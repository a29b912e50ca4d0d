// The network component's parts, each on its own: the connection list and
// its shared cursor, the delivery queue that decides when a handler may run,
// the accept gate that keeps the reserve and each address's share, and the
// main thread's wait where glib's own poll runs.

#include "acceptgate.h"
#include "connectionlist.h"
#include "deliveryqueue.h"
#include "rawpeer.h"

#include <QEventLoop>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef QUILLET_EPOLL_ENGINE
#include "glibwait.h"

#include <glib.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include <memory>
#include <vector>

namespace
{
// An accepted descriptor, or a Winsock SOCKET, closed.
void CloseAccepted(qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}
} // namespace

class tst_netparts : public QObject
{
    Q_OBJECT

private slots:
    void listWalks_data();
    void listWalks();
    void queueHoldsEventsWhileAHandlerRuns();
    void queueServesABatchAtOnce();
    void gateHoldsAnAddressToItsShare();
    void gatePausesAtTheReserveAndResumes();
    void glibWaitWithReportsTaken_data();
    void glibWaitWithReportsTaken();
};

// Each row: items pushed (newest last), then steps. A step is "n" (next),
// "a:ADDR" (next with that address), "x:ID" (remove), "p:ID:ADDR" (push); the
// expected list is what each next-step gave ("-" for none).
void tst_netparts::listWalks_data()
{
    QTest::addColumn<QStringList>("pushed");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("visited");

    const QStringList three{"1:10.0.0.1", "2:10.0.0.2", "3:10.0.0.1"};
    QTest::newRow("newest first, then none")
        << three << QStringList{"n", "n", "n", "n"} << QStringList{"3", "2", "1", "-"};
    QTest::newRow("by address") << three << QStringList{"a:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1"}
                                << QStringList{"3", "1", "-"};
    QTest::newRow("no such address") << three << QStringList{"a:10.0.0.9"} << QStringList{"-"};
    QTest::newRow("a longer text matches nothing")
        << QStringList{"1:10.0.0.1"} << QStringList{"a:10.0.0.1.10.0.0.1"} << QStringList{"-"};
    QTest::newRow("prefix is not a match")
        << QStringList{"1:10.0.0.12"} << QStringList{"a:10.0.0.1"} << QStringList{"-"};
    QTest::newRow("current one removed: the walk goes on")
        << three << QStringList{"n", "x:3", "n", "n", "n"} << QStringList{"3", "2", "1", "-"};
    QTest::newRow("earlier one removed") << three << QStringList{"n", "n", "x:3", "n", "n"}
                                         << QStringList{"3", "2", "1", "-"};
    QTest::newRow("later one removed") << three << QStringList{"n", "x:1", "n", "n"} << QStringList{"3", "2", "-"};
    QTest::newRow("arrival during a walk stays out of it")
        << three << QStringList{"n", "p:4:10.0.0.4", "n", "n", "n"} << QStringList{"3", "2", "1", "-"};
    QTest::newRow("a walk after the end starts over")
        << three << QStringList{"n", "n", "n", "n", "n"} << QStringList{"3", "2", "1", "-", "3"};
}

void tst_netparts::listWalks()
{
    QFETCH(QStringList, pushed);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, visited);
    std::vector<std::unique_ptr<int>> items;
    ConnectionList<int> list;
    const auto push = [&](const QString &spec)
    {
        const QStringList parts = spec.split(':');
        items.push_back(std::make_unique<int>(parts[0].toInt()));
        list.pushNewest(items.back().get(), parts[1].toLatin1());
    };
    const auto find = [&](int id)
    {
        for (const auto &i : items)
            if (*i == id)
                return i.get();
        return static_cast<int *>(nullptr);
    };
    for (const QString &spec : pushed)
        push(spec);
    QStringList got;
    list.resetCursor();
    for (const QString &step : steps)
    {
        if (step == "n" || step.startsWith("a:"))
        {
            const bool found = step == "n" ? list.step() : list.stepTo(step.mid(2).toLatin1());
            got << (found ? QString::number(*list.cursor()) : QStringLiteral("-"));
            QCOMPARE(found, list.cursor() != nullptr);
        }
        else if (step.startsWith("x:"))
            QVERIFY(list.remove(find(step.mid(2).toInt())));
        else
            push(step.mid(2));
    }
    QCOMPARE(got, visited);
}

namespace
{
// A queue whose events are numbers; each handler records how deep it ran.
struct Recorder
{
    std::vector<int> waiting;
    QList<int> delivered;
    int depth = 0;
    int deepest = 0;
    std::function<void(int)> during;
    DeliveryQueue queue{[this] { return next(); }, [this] { return !waiting.empty(); }};

    bool next()
    {
        if (waiting.empty())
            return false;
        const int event = waiting.front();
        waiting.erase(waiting.begin());
        queue.run(
            [&]
            {
                ++depth;
                deepest = std::max(deepest, depth);
                delivered << event;
                if (during)
                    during(event);
                --depth;
            });
        return true;
    }
    void add(int event)
    {
        waiting.push_back(event);
        queue.schedule();
    }
};
} // namespace

// While a handler runs, a nested event loop (a modal box) included, nothing
// else is delivered; what came meanwhile follows once it returns, in order.
void tst_netparts::queueHoldsEventsWhileAHandlerRuns()
{
    Recorder r;
    r.during = [&](int event)
    {
        if (event != 1)
            return;
        r.add(2);
        r.add(3);
        QEventLoop box;
        QTimer::singleShot(50, &box, &QEventLoop::quit);
        box.exec();
        QCOMPARE(r.delivered, QList<int>{1});
    };
    r.add(1);
    QVERIFY(r.delivered.isEmpty()); // from the event loop, not from add()
    QTRY_COMPARE(r.delivered, (QList<int>{1, 2, 3}));
    QCOMPARE(r.deepest, 1);

    // A handler run outside a delivery (a report made during a call) holds
    // the queue the same way.
    r.queue.run(
        [&]
        {
            r.add(4);
            QEventLoop box;
            QTimer::singleShot(50, &box, &QEventLoop::quit);
            box.exec();
            QCOMPARE(r.delivered, (QList<int>{1, 2, 3}));
        });
    QTRY_COMPARE(r.delivered, (QList<int>{1, 2, 3, 4}));
    QVERIFY(!r.queue.handlerRunning());
}

// Reports taken in one batch from the system are served right after it,
// without waiting for another turn of the event loop.
void tst_netparts::queueServesABatchAtOnce()
{
    Recorder r;
    r.queue.batchStarted();
    r.add(1);
    r.add(2);
    QVERIFY(r.delivered.isEmpty());
    r.queue.batchFinished();
    QCOMPARE(r.delivered, (QList<int>{1, 2}));
    // Not while a handler runs: then it waits for the event loop.
    r.during = [&](int event)
    {
        if (event != 3)
            return;
        r.queue.batchStarted();
        r.waiting.push_back(9);
        r.queue.batchFinished();
        QCOMPARE(r.delivered.size(), 3);
    };
    r.add(3);
    QTRY_COMPARE(r.delivered, (QList<int>{1, 2, 3, 9}));
    QCOMPARE(r.deepest, 1);
}

namespace
{
// The gate listens through the engine built in; no link is made here.
struct NoLinks final : NetEvents
{
    void netConnected(NetLink *) override {}
    void netReadable(NetLink *) override {}
    void netPeerClosed(NetLink *) override {}
    void netDrained(NetLink *) override {}
    void netFailed(NetLink *, const QString &) override {}
};

struct GateEvents
{
    QStringList refused;
    QList<bool> accepting;
    std::vector<qintptr> descriptors;
    NoLinks links;
    std::unique_ptr<NetEngine> engine = NetEngine::create(&links);
    std::unique_ptr<AcceptGate> gate;

    GateEvents()
    {
        AcceptGate::Hooks hooks;
        hooks.accepted = [this](qintptr fd)
        {
            descriptors.push_back(fd);
            return true;
        };
        hooks.acceptingChanged = [this](bool on) { accepting << on; };
        hooks.refused = [this](const QString &address) { refused << address; };
        hooks.failed = [](const QString &message) { QFAIL(qPrintable(message)); };
        gate = std::make_unique<AcceptGate>(engine.get(), std::move(hooks));
    }
    ~GateEvents()
    {
        gate.reset();
        for (qintptr fd : descriptors)
            if (fd != -1)
                CloseAccepted(fd);
    }
};
} // namespace

// An address gets its share and no more; the refusals of one burst are
// announced once, and a connection that leaves makes room again.
void tst_netparts::gateHoldsAnAddressToItsShare()
{
    GateEvents e;
    const int cap = e.gate->addressCap();
    QVERIFY(cap >= 1);
    const quint32 crowd = 0x0A000009, other = 0x0A000002;
    for (int i = 0; i < cap; ++i)
        QVERIFY(e.gate->admit(crowd, "10.0.0.9"));
    for (int i = 0; i < 50; ++i)
        QVERIFY(!e.gate->admit(crowd, "10.0.0.9"));
    QCOMPARE(e.refused, QStringList{"10.0.0.9"});
    QVERIFY(e.gate->admit(other, "10.0.0.2"));
    e.gate->left(crowd);
    QVERIFY(e.gate->admit(crowd, "10.0.0.9"));
    QVERIFY(!e.gate->admit(crowd, "10.0.0.9"));
    QCOMPARE(e.refused.size(), 1);
    // After a quiet spell, a new burst is announced again.
    QTest::qWait(AcceptGate::RefusalBurstMs + 100);
    QVERIFY(!e.gate->admit(crowd, "10.0.0.9"));
    QCOMPARE(e.refused, (QStringList{"10.0.0.9", "10.0.0.9"}));
}

// An accepted descriptor that stands in the reserve pauses the listener;
// connections then wait in the kernel's queue, and once ResumeGap of the
// program's connections have closed they are accepted.
void tst_netparts::gatePausesAtTheReserveAndResumes()
{
#ifdef Q_OS_WIN
    // No descriptor limit: a connection budget of a few stands for it.
    QCOMPARE(DescriptorLimit(), ConnectionBudget + AcceptGate::Reserve);
    SetConnectionBudget(4);
    const auto restore = qScopeGuard([] { SetConnectionBudget(ConnectionBudget); });
#else
    // The limit a few descriptors above those open now.
    const int probe = ::dup(0);
    QVERIFY(probe >= 0);
    ::close(probe);
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = rlim_t(probe + AcceptGate::Reserve + 8);
    QVERIFY(lowered.rlim_cur <= saved.rlim_max);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &saved); });
#endif

    GateEvents e;
    QString error;
    QVERIFY2(e.gate->listen(QHostAddress::LocalHost, 0, &error), qPrintable(error));
    const quint16 port = e.gate->port();
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    const auto connectOne = [&]
    {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, port);
        const bool ok = s->waitForConnected(5000);
        clients.push_back(std::move(s));
        return ok;
    };
    for (int i = 0; i < 8 && e.accepting.isEmpty(); ++i)
    {
        QVERIFY(connectOne());
        QTRY_COMPARE(int(e.descriptors.size()), i + 1);
        e.gate->held();
    }
    QCOMPARE(e.accepting, QList<bool>{false});
    QVERIFY(e.gate->isPaused());

    // Paused: a newcomer waits in the kernel's queue, unaccepted.
    const size_t before = e.descriptors.size();
    QVERIFY(connectOne());
    QTest::qWait(200);
    QCOMPARE(e.descriptors.size(), before);

    // The program's connections close: past the gap, the newcomer gets in.
    for (size_t i = 0; i < before; ++i)
    {
        CloseAccepted(e.descriptors[i]);
        e.descriptors[i] = -1;
        e.gate->released();
    }
    // Fewer than the gap were open: it resumes once all of them are gone.
    QCOMPARE(e.accepting, (QList<bool>{false, true}));
    QTRY_COMPARE(e.descriptors.size(), before + 1);
    e.descriptors.erase(e.descriptors.begin(), e.descriptors.begin() + qsizetype(before));
}

#ifdef QUILLET_EPOLL_ENGINE
namespace
{
// Glib's own poll, noting how long it was told it may wait.
int g_pollTimeout = -2;
int RecordedPoll(GPollFD *fds, unsigned count, int timeout)
{
    g_pollTimeout = timeout;
    return g_poll(fds, count, timeout);
}

// A descriptor that is closed when it goes.
struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace
#endif

// Each row: reports taken from the set and not served yet (-1: taken on
// another thread), whether glib's wake-up rings, whether the set has new
// reports of its own, and whether glib watches the set at all; then the
// timeout glib's poll gets, what the wait returns and which entries read ready.
void tst_netparts::glibWaitWithReportsTaken_data()
{
#ifndef QUILLET_EPOLL_ENGINE
    QSKIP("the wait belongs to the epoll engine");
#endif
    QTest::addColumn<int>("unserved");
    QTest::addColumn<bool>("wakeUpRings");
    QTest::addColumn<bool>("setReady");
    QTest::addColumn<bool>("setWatched");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("ready");
    QTest::addColumn<bool>("wakeUpRead");
    QTest::addColumn<bool>("setRead");

    constexpr int Asked = 10000;
    QTest::newRow("reports taken: due at once") << 1 << false << false << true << 0 << 1 << false << true;
    QTest::newRow("reports taken, wake-up rings") << 2 << true << false << true << 0 << 2 << true << true;
    QTest::newRow("reports taken, set ready too: counted once")
        << 1 << false << true << true << 0 << 1 << false << true;
    QTest::newRow("reports served: waits as asked") << 0 << true << false << true << Asked << 1 << true << false;
    QTest::newRow("taken on another thread: waits as asked")
        << -1 << true << false << true << Asked << 1 << true << false;
    QTest::newRow("set not watched: waits as asked") << 1 << true << false << false << Asked << 1 << true << false;
}

// Where glib's own poll runs in place of the single wait, reports the engine
// took already are served without waiting: glib is told the set is ready.
void tst_netparts::glibWaitWithReportsTaken()
{
#ifdef QUILLET_EPOLL_ENGINE
    QFETCH(int, unserved);
    QFETCH(bool, wakeUpRings);
    QFETCH(bool, setReady);
    QFETCH(bool, setWatched);
    QFETCH(int, timeout);
    QFETCH(int, ready);
    QFETCH(bool, wakeUpRead);
    QFETCH(bool, setRead);

    // Glib's wake-up, and the engine's set with one descriptor in it.
    const Descriptor wakeUp{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    const Descriptor set{::epoll_create1(EPOLL_CLOEXEC)};
    const Descriptor inSet{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    QVERIFY(wakeUp.fd >= 0 && set.fd >= 0 && inSet.fd >= 0);
    epoll_event watch{};
    watch.events = EPOLLIN;
    QCOMPARE(::epoll_ctl(set.fd, EPOLL_CTL_ADD, inSet.fd, &watch), 0);
    const quint64 one = 1;
    if (wakeUpRings)
        QCOMPARE(::write(wakeUp.fd, &one, sizeof one), ssize_t(sizeof one));
    if (setReady)
        QCOMPARE(::write(inSet.fd, &one, sizeof one), ssize_t(sizeof one));

    GlibWait::Batch batch;
    batch.count = 2;
    batch.next = 2 - qMax(unserved, 0);
    GPollFD fds[2] = {{wakeUp.fd, G_IO_IN, 0}, {set.fd, G_IO_IN, 0}};
    const unsigned count = setWatched ? 2 : 1;

    constexpr int Asked = 10000;
    g_pollTimeout = -2;
    QCOMPARE(GlibWait::fallback(RecordedPoll, fds, count, Asked, set.fd, unserved < 0 ? nullptr : &batch), ready);
    QCOMPARE(g_pollTimeout, timeout);
    QCOMPARE(bool(fds[0].revents & G_IO_IN), wakeUpRead);
    if (setWatched)
        QCOMPARE(bool(fds[1].revents & G_IO_IN), setRead);
    // The reports stay for the engine to serve.
    QCOMPARE(batch.next, 2 - qMax(unserved, 0));
#endif
}

QTEST_MAIN(tst_netparts)
#include "tst_netparts.moc"
