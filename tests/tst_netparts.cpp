// The network component's parts, each on its own: a connection's steps
// through its states, the connection list and its shared cursor, the ready
// queue that shares the turns among addresses, the delivery queue that decides
// when a handler may run, the accept gate that keeps the reserve and each
// address's share, and the main thread's wait where glib's own poll runs.

#include "acceptgate.h"
#include "connectionlist.h"
#include "deliveryqueue.h"
#include "rawpeer.h"
#include "readyqueue.h"
#include "tcpconnection.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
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

#include <deque>
#include <functional>
#include <map>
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
    void connectionSteps_data();
    void connectionSteps();
    void listWalks_data();
    void listWalks();
    void listWalksByAddressAsAPlainWalk_data();
    void listWalksByAddressAsAPlainWalk();
    void queueOrder_data();
    void queueOrder();
    void readyTurnsByCharge_data();
    void readyTurnsByCharge();
    void queueHoldsEventsWhileAHandlerRuns();
    void queueServesABatchAtOnce();
    void queueTurnIsBounded_data();
    void queueTurnIsBounded();
    void gateHoldsAnAddressToItsShare();
    void gatePausesAtTheReserveAndResumes();
    void glibWaitWithReportsTaken_data();
    void glibWaitWithReportsTaken();
};

namespace
{
// A link that only records what the connection asked of it, and gives what
// it was given to read two bytes at a time.
struct StubLink final : NetLink
{
    QStringList *calls;
    QByteArray in;
    explicit StubLink(QStringList *c) : calls(c) {}
    QHostAddress peerAddress() const override { return QHostAddress(QStringLiteral("10.1.2.3")); }
    QHostAddress localAddress() const override { return {}; }
    qintptr descriptor() const override { return -1; }
    qint64 bytesAvailable() const override { return in.size(); }
    qint64 bytesToWrite() const override { return 0; }
    QByteArray read() override
    {
        const QByteArray some = in.left(2);
        in.remove(0, some.size());
        return some;
    }
    bool write(const QByteArray &) override { return true; }
    bool flush() override { return true; }
    void linger() override { *calls << "linger"; }
    void cut() override { *calls << "cut"; }
};
} // namespace

// Each row: the named steps taken from a new connection, the state it ends
// in, what its link was asked to do, and whether a step the table does not
// have was warned of (once, however many there were).
void tst_netparts::connectionSteps_data()
{
    using S = TcpConnection::State;
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<S>("state");
    QTest::addColumn<QStringList>("linkCalls");
    QTest::addColumn<bool>("warned");

    const QStringList none;
    QTest::newRow("accepted") << QStringList{"accept"} << S::Open << none << false;
    QTest::newRow("attempt succeeds") << QStringList{"link", "open"} << S::Open << none << false;
    QTest::newRow("attempt fails") << QStringList{"gone"} << S::Gone << none << false;
    QTest::newRow("peer closes, then released") << QStringList{"accept", "peer", "gone"} << S::Gone << none << false;
    QTest::newRow("fails while open: its reason kept")
        << QStringList{"accept", "fail"} << S::PeerClosed << none << false;
    QTest::newRow("closed with bytes left")
        << QStringList{"accept", "linger", "gone"} << S::Gone << QStringList{"linger"} << false;
    QTest::newRow("closed after the peer")
        << QStringList{"accept", "peer", "linger"} << S::Lingering << QStringList{"linger"} << false;
    QTest::newRow("dropped: cut, its reason kept")
        << QStringList{"accept", "drop"} << S::Dropped << QStringList{"cut"} << false;

    QTest::newRow("opened twice") << QStringList{"accept", "open"} << S::Open << none << true;
    QTest::newRow("peer closes before it opened") << QStringList{"link", "peer"} << S::Connecting << none << true;
    QTest::newRow("nothing comes back from gone")
        << QStringList{"gone", "open", "peer", "linger"} << S::Gone << none << true;
    QTest::newRow("no drop once the peer closed")
        << QStringList{"accept", "peer", "drop"} << S::PeerClosed << none << true;
    QTest::newRow("a lingering one is not dropped")
        << QStringList{"accept", "linger", "drop", "fail"} << S::Lingering << QStringList{"linger"} << true;
}

void tst_netparts::connectionSteps()
{
    using S = TcpConnection::State;
    QFETCH(QStringList, steps);
    QFETCH(S, state);
    QFETCH(QStringList, linkCalls);
    QFETCH(bool, warned);
#ifndef QT_NO_DEBUG
    if (warned)
        QSKIP("a step the table does not have asserts in a debug build");
#endif
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    if (warned)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^TcpConnection: no step from ")));

    QStringList calls;
    TcpConnection c(nullptr);
    QCOMPARE(c.state(), S::Connecting);
    for (const QString &step : steps)
    {
        if (step == "accept")
            c.accepted(std::make_unique<StubLink>(&calls));
        else if (step == "link")
            c.attempting(std::make_unique<StubLink>(&calls));
        else if (step == "open")
            c.opened();
        else if (step == "peer")
            c.peerClosed();
        else if (step == "fail")
            c.failed(QStringLiteral("reset"));
        else if (step == "linger")
            c.lingering();
        else if (step == "drop")
            c.dropped(QStringLiteral("not reading"));
        else if (step == "gone")
            c.gone();
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(c.state(), state);
    QCOMPARE(calls, linkCalls);
    QCOMPARE(c.isConnected(), state == S::Open);
    // A reason is kept only by the step that gave it.
    const bool reasoned = (state == S::PeerClosed && steps.last() == "fail") || state == S::Dropped;
    QCOMPARE(c.hasFailure(), reasoned);
    if (steps.first() == "accept")
        QCOMPARE(c.peerAddress(), QStringLiteral("10.1.2.3"));
}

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
    QTest::newRow("a leading zero spells another text")
        << QStringList{"1:10.0.0.1"} << QStringList{"a:10.0.0.01", "a:010.0.0.1"} << QStringList{"-", "-"};
    QTest::newRow("a field past 255 is no address")
        << QStringList{"1:10.0.0.1"} << QStringList{"a:10.0.0.257", "a:10.0.0.1.", "a:10.0.0"}
        << QStringList{"-", "-", "-"};
    QTest::newRow("fields of one, two and three digits")
        << QStringList{"1:0.0.0.0", "2:255.255.255.255", "3:1.22.100.9"}
        << QStringList{"a:1.22.100.9", "a:255.255.255.255", "a:0.0.0.0"} << QStringList{"3", "2", "1"};
    // Each of these would spell the item's number if a rule were left out.
    QTest::newRow("a field past 255 is not carried into the next")
        << QStringList{"1:10.0.1.0"} << QStringList{"a:10.0.0.256", "a:10.0.1.0"} << QStringList{"-", "1"};
    QTest::newRow("a fourth digit is another text")
        << QStringList{"1:10.0.0.100"} << QStringList{"a:10.0.0.1000", "a:10.0.0.100"} << QStringList{"-", "1"};
    QTest::newRow("an empty field, a sign or a blank is no address")
        << QStringList{"1:10.0.0.1"} << QStringList{"a:10..0.1", "a:10.0.0.+1", "a: 10.0.0.1", "a:10.0.0.1 "}
        << QStringList{"-", "-", "-", "-"};
    QTest::newRow("an item listed in another form is walked by plain steps only")
        << QStringList{"1:10.0.0.01", "2:10.0.0.1"} << QStringList{"a:10.0.0.01", "a:10.0.0.1", "a:10.0.0.1", "n", "n"}
        << QStringList{"-", "2", "-", "2", "1"};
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
// The walk by address as a plain walk does it: over every item, newest first,
// testing each address; the cursor moves as the list's own does.
struct PlainList
{
    std::vector<std::pair<int, QByteArray>> items; // newest first
    int cursor = -1;

    void push(int id, const QByteArray &address)
    {
        items.insert(items.begin(), {id, address});
        if (cursor >= 0)
            ++cursor;
    }
    void remove(int id)
    {
        const auto it = std::find_if(items.begin(), items.end(), [&](const auto &i) { return i.first == id; });
        const int index = int(it - items.begin());
        items.erase(it);
        if (index <= cursor)
            --cursor;
    }
    int stepTo(const QByteArray &address)
    {
        for (int i = cursor + 1; i < int(items.size()); ++i)
            if (items[size_t(i)].second == address)
                return items[size_t(cursor = i)].first;
        cursor = -1;
        return 0;
    }
};

QByteArray Dotted(int n)
{
    return "10.0." + QByteArray::number(n / 250) + '.' + QByteArray::number(n % 250 + 1);
}

// Many arrivals and departures over few and many addresses, with walks by
// address broken off half-way: the index grows several times and loses
// entries from the middle of its runs.
QStringList ChurnScript(quint32 seed, int addresses, int ops, int pushShare = 5)
{
    QRandomGenerator random(seed);
    QStringList script;
    QList<int> present;
    int next = 1;
    for (int i = 0; i < ops; ++i)
    {
        const int roll = int(random.bounded(10));
        if (roll < pushShare || present.isEmpty())
        {
            script << QStringLiteral("p:%1:%2").arg(next).arg(
                QString::fromLatin1(Dotted(int(random.bounded(addresses)))));
            present << next++;
        }
        else if (roll < 8)
            script << QStringLiteral("x:%1").arg(present.takeAt(int(random.bounded(present.size()))));
        else if (roll < 9)
            script << QStringLiteral("a:") + QString::fromLatin1(Dotted(int(random.bounded(addresses))));
        else
            script << QStringLiteral("n");
    }
    return script;
}
} // namespace

// Each row: a script of "p:ID:ADDR" (arrival), "x:ID" (departure), "a:ADDR"
// (next with that address), "n" (next), "r" (cursor reset), "t" (take all,
// newest first). Every step by address gives what the plain walk gives from
// the same cursor; at the end,
// and after every departure, a walk from the start for each address seen
// visits what a plain walk over all the items finds.
void tst_netparts::listWalksByAddressAsAPlainWalk_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("narrow"); // arrivals numbered in 8 bits: they run out every 255

    const QStringList chain{"p:1:10.0.0.1", "p:2:10.0.0.2", "p:3:10.0.0.1", "p:4:10.0.0.3", "p:5:10.0.0.1"};
    QTest::newRow("several of one address, newest first")
        << chain + QStringList{"a:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1"} << false;
    QTest::newRow("the newest of a chain leaves") << chain + QStringList{"x:5"} << false;
    QTest::newRow("the middle of a chain leaves") << chain + QStringList{"x:3"} << false;
    QTest::newRow("the oldest of a chain leaves") << chain + QStringList{"x:1"} << false;
    QTest::newRow("a chain leaves and its address comes back")
        << chain + QStringList{"x:1", "x:5", "x:3", "a:10.0.0.1", "p:6:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1"} << false;
    QTest::newRow("the current one leaves: the walk goes on along its chain")
        << chain + QStringList{"a:10.0.0.1", "x:5", "a:10.0.0.1", "x:3", "a:10.0.0.1", "a:10.0.0.1"} << false;
    QTest::newRow("the next of the chain leaves during the walk")
        << chain + QStringList{"a:10.0.0.1", "x:3", "a:10.0.0.1", "a:10.0.0.1"} << false;
    QTest::newRow("an arrival of the address during its walk stays out of it")
        << chain + QStringList{"a:10.0.0.1", "p:6:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1", "a:10.0.0.1"}
        << false;
    QTest::newRow("by address from where a plain step stopped")
        << chain + QStringList{"n", "n", "a:10.0.0.1", "n", "n", "a:10.0.0.1", "a:10.0.0.1"} << false;
    QTest::newRow("one walk switches to another address")
        << chain + QStringList{"a:10.0.0.1", "a:10.0.0.3", "a:10.0.0.1", "a:10.0.0.2"} << false;
    QTest::newRow("a walk after the end starts over")
        << chain + QStringList{"a:10.0.0.3", "a:10.0.0.3", "a:10.0.0.3", "r", "a:10.0.0.2"} << false;
    QTest::newRow("a departure from another address during a walk")
        << chain + QStringList{"a:10.0.0.1", "x:4", "x:2", "a:10.0.0.1", "a:10.0.0.2"} << false;
    QTest::newRow("all taken during a walk, then arrivals again")
        << chain + QStringList{"a:10.0.0.1", "t", "a:10.0.0.1", "p:6:10.0.0.1", "p:7:10.0.0.2", "a:10.0.0.1",
                               "n",          "n", "x:6",        "a:10.0.0.1",   "p:8:10.0.0.1", "a:10.0.0.1"}
        << false;
    QTest::newRow("addresses that are prefixes of each other")
        << QStringList{"p:1:10.0.0.1", "p:2:10.0.0.12", "p:3:10.0.0.123", "p:4:10.0.0.1", "a:10.0.0.12",
                       "a:10.0.0.1",   "a:10.0.0.1",    "a:10.0.0.1",     "x:2",          "a:10.0.0.12"}
        << false;
    QTest::newRow("many addresses, one connection each") << ChurnScript(1, 1000, 3000) << false;
    QTest::newRow("few addresses, many connections each") << ChurnScript(2, 4, 1500) << false;
    QTest::newRow("a hundred addresses") << ChurnScript(3, 100, 3000) << false;
    QTest::newRow("numbering runs out and starts again") << ChurnScript(7, 20, 3000, 4) << true;
    QTest::newRow("numbering runs out in a walk") << ChurnScript(8, 3, 3000, 4) << true;
}

namespace
{
template <class Seq> void WalkScript(const QStringList &script)
{
    std::map<int, std::unique_ptr<int>> items;
    ConnectionList<int, Seq> list;
    PlainList plain;
    QSet<QByteArray> seen;
    int peak = 0; // the most items listed at once
    const auto walkEach = [&]
    {
        for (const QByteArray &address : seen)
        {
            QList<int> expected;
            const std::vector<int *> listed = list.items();
            list.resetCursor();
            while (list.step())
                if (plain.items[size_t(std::find(listed.begin(), listed.end(), list.cursor()) - listed.begin())]
                        .second == address)
                    expected << *list.cursor();
            // One target for the whole walk, as the server reads it.
            const typename ConnectionList<int, Seq>::Target target(address);
            QList<int> got;
            while (list.stepTo(target))
                got << *list.cursor();
            QVERIFY(list.cursor() == nullptr);
            QCOMPARE(got, expected);
        }
        list.resetCursor();
        plain.cursor = -1;
    };
    for (const QString &op : script)
    {
        const QStringList parts = op.split(':');
        if (parts[0] == "p")
        {
            const int id = parts[1].toInt();
            const QByteArray address = parts[2].toLatin1();
            items[id] = std::make_unique<int>(id);
            list.pushNewest(items[id].get(), address);
            plain.push(id, address);
            seen << address;
        }
        else if (parts[0] == "x")
        {
            const int id = parts[1].toInt();
            QVERIFY(list.remove(items[id].get()));
            plain.remove(id);
            items.erase(id);
        }
        else if (parts[0] == "a")
        {
            const int expected = plain.stepTo(parts[1].toLatin1());
            const bool found = list.stepTo(parts[1].toLatin1());
            QCOMPARE(found ? *list.cursor() : 0, expected);
        }
        else if (parts[0] == "t")
        {
            // Every item, newest first; the list starts again empty.
            QList<int> expected;
            for (const auto &item : plain.items)
                expected << item.first;
            QList<int> taken;
            for (int *item : list.takeAll())
                taken << *item;
            QCOMPARE(taken, expected);
            plain.items.clear();
            plain.cursor = -1;
        }
        else if (parts[0] == "n")
        {
            const bool found = list.step();
            plain.cursor = found ? plain.cursor + 1 : -1;
            QCOMPARE(found ? *list.cursor() : 0, found ? plain.items[size_t(plain.cursor)].first : 0);
        }
        else
        {
            list.resetCursor();
            plain.cursor = -1;
        }
        QCOMPARE(list.size(), int(plain.items.size()));
        // A departed item's slot serves a later arrival.
        peak = std::max(peak, list.size());
        QVERIFY2(list.slotsHeld() <= peak, qPrintable(QString::number(list.slotsHeld())));
    }
    seen << "10.0.0.99";
    walkEach();
}
} // namespace

void tst_netparts::listWalksByAddressAsAPlainWalk()
{
    QFETCH(QStringList, script);
    QFETCH(bool, narrow);
    if (narrow)
        WalkScript<quint8>(script);
    else
        WalkScript<quint32>(script);
}

namespace
{
// The turns as the plain rule gives them: of the addresses with a connection
// waiting and not in their turn, the one charged least (the earliest to
// become ready among equals) goes next; an address that becomes ready starts
// level with the turn running; an idle address is forgotten.
struct PlainTurns
{
    struct Address
    {
        std::deque<int> waiting;
        qint64 start = 0;
        quint64 arrival = 0;
        bool inTurn = false;
    };
    std::map<quint32, Address> addresses;
    qint64 clock = 0;
    quint64 arrivals = 0;

    bool ready(const Address &a) const { return !a.inTurn && !a.waiting.empty(); }
    bool empty() const
    {
        return std::none_of(addresses.begin(), addresses.end(), [&](const auto &a) { return ready(a.second); });
    }
    void push(int id, quint32 address)
    {
        Address &a = addresses[address];
        a.waiting.push_back(id);
        if (!a.inTurn && a.waiting.size() == 1)
        {
            a.start = std::max(a.start, clock);
            a.arrival = arrivals++;
        }
    }
    int take(quint32 *address)
    {
        auto best = addresses.end();
        for (auto it = addresses.begin(); it != addresses.end(); ++it)
            if (ready(it->second) &&
                (best == addresses.end() ||
                 std::tie(it->second.start, it->second.arrival) < std::tie(best->second.start, best->second.arrival)))
                best = it;
        *address = best->first;
        Address &a = best->second;
        a.inTurn = true;
        clock = std::max(clock, a.start);
        const int id = a.waiting.front();
        a.waiting.pop_front();
        return id;
    }
    void finish(quint32 address, qint64 cost)
    {
        Address &a = addresses[address];
        a.inTurn = false;
        a.start += cost;
        if (a.waiting.empty())
            addresses.erase(address);
        else
            a.arrival = arrivals++;
    }
};

// Connections becoming ready, turns and their costs at random, as the
// component makes them: a connection waits at most once at a time, one turn
// runs at a time, and now and then a connection goes away, waiting or not.
QStringList TurnScript(quint32 seed, int addresses, int connections, int ops)
{
    QRandomGenerator random(seed);
    QStringList script;
    PlainTurns plain;
    std::vector<bool> waiting(size_t(connections) + 1, false), gone(size_t(connections) + 1, false);
    bool inTurn = false;
    quint32 turn = 0;
    for (int i = 0; i < ops; ++i)
    {
        const int roll = int(random.bounded(20));
        const int id = 1 + int(random.bounded(connections));
        if (roll < 8 && !waiting[size_t(id)] && !gone[size_t(id)])
        {
            // Connection id lives at address id % addresses.
            script << QStringLiteral("p:%1:%2").arg(id).arg(id % addresses);
            plain.push(id, quint32(id % addresses));
            waiting[size_t(id)] = true;
        }
        else if (roll < 14 && !inTurn && !plain.empty())
        {
            script << QStringLiteral("t");
            waiting[size_t(plain.take(&turn))] = false;
            inTurn = true;
        }
        else if (roll < 19 && inTurn)
        {
            const int cost = 1 + int(random.bounded(4));
            script << QStringLiteral("f:%1").arg(cost);
            plain.finish(turn, cost);
            inTurn = false;
        }
        else if (roll == 19 && !gone[size_t(id)])
        {
            script << QStringLiteral("d:%1").arg(id);
            gone[size_t(id)] = true;
        }
    }
    return script;
}
} // namespace

// Each row: a script of "p:ID:ADDR" (connection ID at address ADDR becomes
// ready), "t" (the next turn starts), "f:COST" (the turn ends, charged COST)
// and "d:ID" (connection ID goes away); the connections the turns served, in
// order ("-" for one gone meanwhile). Every turn is also the plain rule's.
void tst_netparts::readyTurnsByCharge_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("served");

    QTest::newRow("one address alone: its connections in order")
        << QStringList{"p:1:1", "p:2:1", "t", "f:1", "t", "f:1"} << QStringList{"1", "2"};
    QTest::newRow("the address in its turn becomes ready again")
        << QStringList{"p:1:1", "t", "p:1:1", "f:3", "t", "f:1"} << QStringList{"1", "1"};
    QTest::newRow("a second address arrives while the first is served")
        << QStringList{"p:1:1", "t", "p:2:2", "p:3:1", "f:5", "t", "f:1", "t", "f:1"} << QStringList{"1", "2", "3"};
    QTest::newRow("a second address arrives after the first became ready again in its turn")
        << QStringList{"p:1:1", "t", "p:3:1", "p:2:2", "f:5", "t", "f:1", "t", "f:1"} << QStringList{"1", "2", "3"};
    QTest::newRow("the first keeps its charge when a second arrives")
        << QStringList{"p:1:1", "t", "p:2:1", "f:3", "p:3:2", "t", "f:1", "t", "f:1"} << QStringList{"1", "3", "2"};
    QTest::newRow("a second address arrives between two turns of the first")
        << QStringList{"p:1:1", "t", "f:1", "p:2:1", "p:3:2", "t", "f:1", "t", "f:1"} << QStringList{"1", "2", "3"};
    QTest::newRow("a second address starts level with the turn running")
        << QStringList{"p:1:1", "t",     "p:1:1", "f:5", "t",   "p:2:2", "p:1:1", "f:1",
                       "t",     "p:2:2", "f:1",   "t",   "f:1", "t",     "f:1"}
        << QStringList{"1", "1", "2", "1", "2"};
    QTest::newRow("an idle address comes back level")
        << QStringList{"p:1:1", "t", "f:100", "p:2:2", "t", "f:1", "p:3:1", "p:4:2", "t", "f:1", "t", "f:1"}
        << QStringList{"1", "2", "3", "4"};
    QTest::newRow("the least charged goes next")
        << QStringList{"p:1:1", "p:2:1", "p:3:2", "p:4:2", "t", "f:10", "t", "f:1", "t", "f:1", "t", "f:1"}
        << QStringList{"1", "3", "4", "2"};
    QTest::newRow("a connection gone meanwhile still ends its address's turn")
        << QStringList{"p:1:1", "p:2:2", "d:1", "t", "f:1", "t", "f:1"} << QStringList{"-", "2"};
    QTest::newRow("alone and gone meanwhile") << QStringList{"p:1:1", "d:1", "t", "f:1"} << QStringList{"-"};
    QTest::newRow("one charged up to the clock goes before those that came level with it")
        << QStringList{"p:1:1", "p:4:1", "p:2:2", "p:5:2", "p:3:3", "t", "f:1", "t", "f:1",
                       "t",     "f:1",   "t",     "p:6:3", "f:1",   "t", "f:1", "t", "f:1"}
        << QStringList{"1", "2", "3", "4", "5", "6"};
    QTest::newRow("a free turn leaves its address level with the clock")
        << QStringList{"p:1:1", "p:2:2", "p:3:1", "t", "f:0", "t", "f:1", "t", "f:1"} << QStringList{"1", "2", "3"};
    QTest::newRow("two addresses, then one alone again")
        << QStringList{"p:1:1", "p:2:2", "t", "f:1", "t", "f:1", "p:3:2", "t", "f:1"} << QStringList{"1", "2", "3"};

    const struct
    {
        const char *name;
        quint32 seed;
        int addresses, connections;
    } churns[] = {{"mostly one address at a time", 4, 40, 40},
                  {"a few busy addresses", 5, 3, 12},
                  {"many addresses", 6, 300, 600}};
    for (const auto &c : churns)
        QTest::newRow(c.name) << TurnScript(c.seed, c.addresses, c.connections, 6000) << QStringList{"*"};
}

void tst_netparts::readyTurnsByCharge()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, served);
    std::map<int, std::unique_ptr<QObject>> connections;
    std::map<QObject *, int> ids;
    BasicReadyQueue<QObject> queue;
    PlainTurns plain;
    QStringList got;
    quint32 turn = 0;
    for (const QString &op : script)
    {
        const QStringList parts = op.split(':');
        if (parts[0] == "p")
        {
            const int id = parts[1].toInt();
            auto &c = connections[id];
            if (!c)
            {
                c = std::make_unique<QObject>();
                ids[c.get()] = id;
            }
            queue.push(c.get(), parts[2].toUInt());
            plain.push(id, parts[2].toUInt());
        }
        else if (parts[0] == "t")
        {
            QVERIFY(!queue.empty());
            QObject *const c = queue.take(&turn);
            quint32 plainTurn = 0;
            const int expected = plain.take(&plainTurn);
            QCOMPARE(turn, plainTurn);
            got << (c ? QString::number(ids[c]) : QStringLiteral("-"));
            QCOMPARE(c ? ids[c] : -1, connections.count(expected) && connections[expected] ? expected : -1);
        }
        else if (parts[0] == "f")
        {
            queue.finish(turn, parts[1].toLongLong());
            plain.finish(turn, parts[1].toLongLong());
        }
        else
        {
            // Whoever deletes a connection tells the queue first.
            auto &c = connections[parts[1].toInt()];
            if (c)
                queue.forget(c.get());
            c.reset();
        }
        QCOMPARE(queue.empty(), plain.empty());
    }
    if (served != QStringList{"*"})
        QCOMPARE(got, served);
}

namespace
{
// A queue whose events are numbers (refused addresses); each handler records
// how deep it ran.
struct Recorder final : DeliverySink
{
    QList<int> delivered;
    int depth = 0;
    int deepest = 0;
    std::function<void(int)> during;
    DeliveryQueue queue{this};

    qint64 deliver(const NetEvent &e) override
    {
        const int event = e.text.toInt();
        ++depth;
        deepest = std::max(deepest, depth);
        delivered << event;
        if (during)
            during(event);
        --depth;
        return 0;
    }
    void add(int event) { queue.post(NetEvent{NetEvent::Kind::Refusal, nullptr, QString::number(event), {}, false}); }
};
} // namespace

namespace
{
// Connections A, B, C, accepted, and a sink that tells what it was handed.
// The handler of a Data event reads once, unless its connection is lazy.
struct OrderSink final : DeliverySink
{
    QStringList told;
    QStringList linkCalls;
    std::map<QString, std::unique_ptr<TcpConnection>> connections;
    std::map<QString, StubLink *> links;
    QSet<QString> lazy;
    // The Data handler of the key deletes the connection named by the value.
    std::map<QString, QString> deletes;
    // What a handler does on a connection: read, take its failure.
    std::function<QString(TcpConnection *)> readOnce, failureOf;
    DeliveryQueue queue{this};

    TcpConnection *at(const QString &name) { return connections.at(name).get(); }
    static QString nameOf(const NetEvent &e) { return e.connection ? e.connection->objectName() : QString("-"); }
    static QString kindOf(const NetEvent &e)
    {
        switch (e.kind)
        {
        case NetEvent::Kind::Error:
            return "error:" + e.text;
        case NetEvent::Kind::Connect:
            return "connect:" + nameOf(e);
        case NetEvent::Kind::Drop:
            return "drop:" + nameOf(e);
        case NetEvent::Kind::AcceptingChange:
            return QString("accepting:%1").arg(int(e.accepting));
        case NetEvent::Kind::Refusal:
            return "refusal:" + e.text;
        case NetEvent::Kind::Slow:
            return "slow:" + e.text + ">" + e.other;
        case NetEvent::Kind::Arrival:
            return "arrival:" + nameOf(e);
        case NetEvent::Kind::Readable:
            return "readable:" + nameOf(e);
        case NetEvent::Kind::Data:
            return "data:" + nameOf(e);
        case NetEvent::Kind::Failure:
            return "failure:" + nameOf(e);
        case NetEvent::Kind::End:
            return "end:" + nameOf(e);
        }
        return "?";
    }
    qint64 deliver(const NetEvent &e) override
    {
        QString line = kindOf(e);
        if (e.kind == NetEvent::Kind::Data && !lazy.contains(nameOf(e)))
        {
            DeliveryQueue::noteRead(e.connection);
            line += ":" + readOnce(e.connection);
        }
        if (e.kind == NetEvent::Kind::Data && deletes.count(nameOf(e)))
            connections.at(deletes.at(nameOf(e))).reset();
        if (e.kind == NetEvent::Kind::Failure)
            line += ":" + failureOf(e.connection);
        told << line;
        return 0;
    }
};
} // namespace

// Each row: what happens, then what the sink is handed. Everything in a row
// happens within one batch of reports, delivered when it ends; "|" ends one
// batch and starts the next. Steps: KIND:ARG posts an event (error, connect,
// drop, accepting, refusal, slow, arrival), readable:X queues a connection,
// refuse:X:TEXT a refused send, withdraw:X, notices (what disconnecting all
// takes), and in:X:BYTES, peer:X, fail:X, gone:X, lazy:X change a connection;
// delete:X deletes it, deleter:X:Y makes X's Data handler delete Y.
void tst_netparts::queueOrder_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("told");

    QTest::newRow("each kind after those before it")
        << QStringList{"in:B:hi",     "readable:B", "arrival:B", "slow:s>r", "refusal:10.0.0.9",
                       "accepting:0", "drop:C",     "connect:A", "error:e1"}
        << QStringList{"error:e1",         "connect:A", "drop:C",    "accepting:0",
                       "refusal:10.0.0.9", "slow:s>r",  "arrival:B", "data:B:hi"};
    QTest::newRow("first come, first told, within a kind")
        << QStringList{"arrival:B", "error:e1", "arrival:A", "error:e2", "refusal:x", "refusal:y"}
        << QStringList{"error:e1", "error:e2", "refusal:x", "refusal:y", "arrival:B", "arrival:A"};
    QTest::newRow("data, then the failure, then the end")
        << QStringList{"arrival:A", "in:A:hi", "fail:A", "readable:A"}
        << QStringList{"arrival:A", "data:A:hi", "failure:A:reset", "end:A"};
    QTest::newRow("more than one read: one turn each")
        << QStringList{"arrival:A", "in:A:abcde", "readable:A"}
        << QStringList{"arrival:A", "data:A:ab", "data:A:cd", "data:A:e"};
    QTest::newRow("one with more to read goes behind the others")
        << QStringList{"arrival:A", "arrival:B", "in:A:abcd", "in:B:wxyz", "readable:A", "readable:B"}
        << QStringList{"arrival:A", "arrival:B", "data:A:ab", "data:B:wx", "data:A:cd", "data:B:yz"};
    QTest::newRow("a handler that does not read waits for more")
        << QStringList{"arrival:A", "in:A:abcd", "lazy:A", "readable:A", "|", "readable:A"}
        << QStringList{"arrival:A", "data:A", "data:A"};
    QTest::newRow("the end is told once")
        << QStringList{"arrival:A", "peer:A", "readable:A", "|", "readable:A"} << QStringList{"arrival:A", "end:A"};
    QTest::newRow("nothing read before it is announced")
        << QStringList{"in:A:hi", "readable:A", "peer:B", "readable:B"} << QStringList{};
    QTest::newRow("a closed connection's data is dropped")
        << QStringList{"arrival:A", "|", "in:A:hi", "readable:A", "gone:A"} << QStringList{"arrival:A"};
    QTest::newRow("one that leaves unannounced is never announced")
        << QStringList{"arrival:A", "connect:B", "arrival:C", "withdraw:A", "withdraw:B", "in:A:hi", "readable:A"}
        << QStringList{"arrival:C"};
    QTest::newRow("a refused send is told once until it is")
        << QStringList{"refuse:A:full1", "refuse:A:full2", "refuse:B:full3", "|", "refuse:A:full4"}
        << QStringList{"error:full1", "error:full3", "error:full4"};
    QTest::newRow("one deleted while it waits is never served")
        << QStringList{"arrival:A", "arrival:B", "|", "in:A:hi", "in:B:yo", "readable:A", "readable:B", "delete:A"}
        << QStringList{"arrival:A", "arrival:B", "data:B:yo"};
    QTest::newRow("one deleted while it waits alone is never served")
        << QStringList{"arrival:A", "|", "in:A:hi", "readable:A", "delete:A", "|", "arrival:B", "in:B:yo", "readable:B"}
        << QStringList{"arrival:A", "arrival:B", "data:B:yo"};
    QTest::newRow("one deleted by its own handler is not served again")
        << QStringList{"arrival:A", "arrival:B", "in:A:abcd", "in:B:yo", "deleter:A:A", "readable:A", "readable:B"}
        << QStringList{"arrival:A", "arrival:B", "data:A:ab", "data:B:yo"};
    QTest::newRow("one deleted by another's handler while it waits")
        << QStringList{"arrival:A", "arrival:B",   "arrival:C",  "in:A:hi",    "in:B:yo",
                       "in:C:ok",   "deleter:A:B", "readable:A", "readable:B", "readable:C"}
        << QStringList{"arrival:A", "arrival:B", "arrival:C", "data:A:hi", "data:C:ok"};
    QTest::newRow("notices end with the connections, errors stay")
        << QStringList{"error:e1",  "arrival:A", "drop:B",     "refusal:x", "accepting:0", "slow:s>r",
                       "connect:C", "in:A:hi",   "readable:A", "notices",   "error:e2"}
        << QStringList{"taken:connect:C drop:B accepting:0 refusal:x slow:s>r arrival:A", "error:e1", "error:e2"};
}

void tst_netparts::queueOrder()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, told);

    OrderSink sink;
    for (const QString name : {"A", "B", "C"})
    {
        auto link = std::make_unique<StubLink>(&sink.linkCalls);
        sink.links[name] = link.get();
        sink.connections[name] = std::unique_ptr<TcpConnection>(new TcpConnection(nullptr));
        sink.connections[name]->setObjectName(name);
        sink.connections[name]->accepted(std::move(link));
    }
    sink.readOnce = [](TcpConnection *c) { return QString::fromLatin1(c->read()); };
    sink.failureOf = [](TcpConnection *c) { return c->takeFailure(); };
    auto endBatch = [&]
    {
        sink.queue.batchFinished();
        QTRY_VERIFY_WITH_TIMEOUT(!sink.queue.waiting(), 5000);
    };
    sink.queue.batchStarted();
    for (const QString &step : steps)
    {
        const QString kind = step.section(':', 0, 0);
        const QString arg = step.section(':', 1, 1);
        const QString rest = step.section(':', 2);
        auto event = [&](NetEvent::Kind k, TcpConnection *c, const QString &text = {}, const QString &other = {}) {
            sink.queue.post(NetEvent{k, c, text, other, arg == "1"});
        };
        if (step == "|")
        {
            endBatch();
            sink.queue.batchStarted();
        }
        else if (kind == "error")
            event(NetEvent::Kind::Error, nullptr, arg);
        else if (kind == "connect")
            event(NetEvent::Kind::Connect, sink.at(arg));
        else if (kind == "drop")
            event(NetEvent::Kind::Drop, sink.at(arg));
        else if (kind == "accepting")
            event(NetEvent::Kind::AcceptingChange, nullptr);
        else if (kind == "refusal")
            event(NetEvent::Kind::Refusal, nullptr, arg);
        else if (kind == "slow")
            event(NetEvent::Kind::Slow, nullptr, arg.section('>', 0, 0), arg.section('>', 1));
        else if (kind == "arrival")
            event(NetEvent::Kind::Arrival, sink.at(arg));
        else if (kind == "readable")
            sink.queue.readable(sink.at(arg));
        else if (kind == "refuse")
            sink.queue.postSendRefusal(sink.at(arg), [&] { return rest; });
        else if (kind == "withdraw")
            sink.queue.withdraw(sink.at(arg));
        else if (kind == "notices")
        {
            QStringList taken;
            for (const NetEvent &e : sink.queue.takeNotices())
                taken << OrderSink::kindOf(e);
            sink.told << "taken:" + taken.join(' ');
        }
        else if (kind == "in")
            sink.links.at(arg)->in += rest.toLatin1();
        else if (kind == "peer")
            sink.at(arg)->peerClosed();
        else if (kind == "fail")
            sink.at(arg)->failed(QStringLiteral("reset"));
        else if (kind == "gone")
            sink.at(arg)->gone();
        else if (kind == "lazy")
            sink.lazy.insert(arg);
        else if (kind == "delete")
            sink.connections.at(arg).reset();
        else if (kind == "deleter")
            sink.deletes[arg] = rest;
        else
            QFAIL(qPrintable(step));
    }
    endBatch();
    QCOMPARE(sink.told, told);
}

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
        r.add(9);
        r.queue.batchFinished();
        QCOMPARE(r.delivered.size(), 3);
    };
    r.add(3);
    QTRY_COMPARE(r.delivered, (QList<int>{1, 2, 3, 9}));
    QCOMPARE(r.deepest, 1);
}

// A turn of deliveries ends after 64 events, or once 2 ms have gone by, so
// the event loop and the sockets get their turn; the rest follows.
void tst_netparts::queueTurnIsBounded_data()
{
    QTest::addColumn<int>("events");
    QTest::addColumn<int>("handlerUs");
    QTest::addColumn<int>("leastInTurn");
    QTest::addColumn<int>("mostInTurn");

    QTest::newRow("quick handlers: 64 a turn") << 100 << 0 << 64 << 64;
    // Each handler works 1.5 ms: the second ends past 2 ms.
    QTest::newRow("slow handlers: 2 ms a turn") << 10 << 1500 << 1 << 2;
}

void tst_netparts::queueTurnIsBounded()
{
    QFETCH(int, events);
    QFETCH(int, handlerUs);
    QFETCH(int, leastInTurn);
    QFETCH(int, mostInTurn);

    Recorder r;
    r.during = [&](int)
    {
        QElapsedTimer work;
        work.start();
        while (work.nsecsElapsed() < qint64(handlerUs) * 1000)
        {
        }
    };
    r.queue.batchStarted();
    QList<int> all;
    for (int i = 1; i <= events; ++i)
    {
        r.add(i);
        all << i;
    }
    r.queue.batchFinished();
    QVERIFY2(r.delivered.size() >= leastInTurn && r.delivered.size() <= mostInTurn,
             qPrintable(QString::number(r.delivered.size())));
    QTRY_COMPARE(r.delivered, all);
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
