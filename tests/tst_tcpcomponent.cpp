// The TCP component's contract, over real sockets on loopback.

#include "apperror.h"
#include "boxrecorder.h"
#include "errorreport.h"
#include "germanmessages.h"
#include "messagebox.h"
#include "rawpeer.h"
#include "systemerror.h"
#include "tcpcomponent.h"
#include "unanswered.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include "tcpoptions_win.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace
{
#ifdef Q_OS_WIN
using Socket = SOCKET;
constexpr Socket NoSocket = INVALID_SOCKET;
void CloseSocket(Socket s)
{
    ::closesocket(s);
}
Socket NewSocket()
{
    return ::socket(AF_INET, SOCK_STREAM, 0);
}
Socket AcceptOne(Socket listener)
{
    return ::accept(listener, nullptr, nullptr);
}
// Under Wine the host's files are on drive Z:, /proc among them.
QString HostFile(const char *path)
{
    return QStringLiteral("Z:") + QLatin1String(path);
}
// Wine stands in for Windows: its ntdll has a function Windows' has not.
bool RunningUnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}
#else
using Socket = int;
constexpr Socket NoSocket = -1;
void CloseSocket(Socket s)
{
    ::close(s);
}
Socket NewSocket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
Socket AcceptOne(Socket listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
QString HostFile(const char *path)
{
    return QLatin1String(path);
}
#endif

struct Event
{
    QString kind; // accept, receive, error, connect, drop, accepting
    QString peer;
    QByteArray data;
};

// A component in the server role whose handlers record every event; a test
// can hook extra work into the receive handler.
struct Recorded
{
    TcpComponent component;
    QList<Event> events;
    int depth = 0;
    int maxDepth = 0;
    std::function<void(TcpConnection *, const QByteArray &)> onReceive;

    Recorded()
    {
        QObject::connect(&component, &TcpComponent::OnAccept,
                         [this](TcpConnection *c)
                         {
                             Enter guard(this);
                             events.append({"accept", c->peerAddress(), {}});
                         });
        QObject::connect(&component, &TcpComponent::OnConnect,
                         [this](TcpConnection *c)
                         {
                             Enter guard(this);
                             events.append({"connect", c->peerAddress(), {}});
                         });
        QObject::connect(&component, &TcpComponent::OnReceive,
                         [this](TcpConnection *c)
                         {
                             Enter guard(this);
                             const QByteArray data = component.read(c);
                             events.append({"receive", c->peerAddress(), data});
                             // Guarded as the windows guard theirs.
                             if (onReceive)
                                 RunHandler([&] { onReceive(c, data); });
                         });
        QObject::connect(&component, &TcpComponent::OnError,
                         [this](const QString &msg, TcpConnection *c)
                         {
                             Enter guard(this);
                             events.append({"error", c ? c->peerAddress() : QString(), msg.toUtf8()});
                         });
        QObject::connect(&component, &TcpComponent::OnDrop,
                         [this](TcpConnection *c)
                         {
                             Enter guard(this);
                             events.append({"drop", c->peerAddress(), {}});
                         });
        QObject::connect(&component, &TcpComponent::OnAcceptingChange,
                         [this](bool accepting)
                         {
                             Enter guard(this);
                             events.append({"accepting", {}, accepting ? "yes" : "no"});
                         });
    }

    struct Enter
    {
        Recorded *r;
        explicit Enter(Recorded *rec) : r(rec) { r->maxDepth = std::max(r->maxDepth, ++r->depth); }
        ~Enter() { --r->depth; }
    };

    int count(const QString &kind) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Event &e) { return e.kind == kind; }));
    }
    QByteArray receivedFrom(const QString &peer) const
    {
        QByteArray all;
        for (const Event &e : events)
            if (e.kind == "receive" && e.peer == peer)
                all += e.data;
        return all;
    }
    bool sawEmptyReadFrom(const QString &peer) const
    {
        return std::any_of(events.begin(), events.end(),
                           [&](const Event &e) { return e.kind == "receive" && e.peer == peer && e.data.isEmpty(); });
    }
    QList<TcpConnection *> walk()
    {
        QList<TcpConnection *> seen;
        component.resetCursor();
        while (component.stepCursor())
            seen.append(component.cursor());
        return seen;
    }
};

QByteArray Distinct(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char('a' + (i * 7 + seed) % 26);
    return b;
}

// A peer that reads next to nothing until told (RawPeer::holdReading), and
// the server's connection to it once accepted; null when it did not get in.
TcpConnection *AcceptHeldReader(Recorded &server, quint16 port, RawPeer &peer)
{
    const int before = server.count("accept");
    peer.holdReading(true);
    if (!peer.connectTo(port) || !QTest::qWaitFor([&] { return server.count("accept") > before; }, 5000))
        return nullptr;
    return server.walk().first();
}
// A client's socket from address:port to the server port on 127.0.0.1, bound
// without address reuse as a test's own client binds; -1 on failure.
Socket ConnectFrom(const char *address, quint16 port, quint16 serverPort)
{
    const Socket fd = NewSocket();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(serverPort);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == NoSocket || ::inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0)
    {
        if (fd != NoSocket)
            CloseSocket(fd);
        return NoSocket;
    }
    return fd;
}

// A plain listener on 127.0.0.1, on a port the system picks; -1 on failure.
Socket ListenOnLoopback(quint16 *port)
{
    const Socket fd = NewSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd == NoSocket || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
    {
        if (fd != NoSocket)
            CloseSocket(fd);
        return NoSocket;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Whether some IPv4 TCP socket on the local port is in the state, as the
// kernel's table writes it ("06": TIME_WAIT).
bool LocalPortInState(quint16 port, const QByteArray &state)
{
    QFile table(HostFile("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // Read whole: the table's size reads as 0, so a line at a time stops early.
    const QList<QByteArray> rows = table.readAll().split('\n');
    return std::any_of(rows.begin() + 1, rows.end(),
                       [&](const QByteArray &row)
                       {
                           const QList<QByteArray> fields = row.simplified().split(' ');
                           return fields.size() > 3 && fields[1].endsWith(local) && fields[3] == state;
                       });
}

// The lowest port the system takes source ports from.
int SourcePortsFrom()
{
    QFile range(HostFile("/proc/sys/net/ipv4/ip_local_port_range"));
    return range.open(QIODevice::ReadOnly) ? range.readAll().simplified().split(' ').value(0).toInt() : 0;
}
} // namespace

class tst_tcpcomponent : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void listenIsIPv4AndPeersAreDotted_data();
    void listenIsIPv4AndPeersAreDotted();
    void listenFailureReportsDuringTheCall_data();
    void listenFailureReportsDuringTheCall();
    void restartAfterStopAndSecondListener();
    void pickedPortIsHeldByNoSocket_data();
    void pickedPortIsHeldByNoSocket();
    void cursorWalksNewestFirst();
    void cursorStepsToAnAddress_data();
    void cursorStepsToAnAddress();

    void peerCloseIsAnEmptyRead_data();
    void peerCloseIsAnEmptyRead();
    void lastBytesOutliveASendThatFindsAReset();
    void readsAreBoundedAndNothingIsLeft();

    void eventsWaitWhileAHandlerShowsARealBox();
    void handlerExceptionIsReportedOnce();
    void receiveHandlerStraightOrThroughTheSignal_data();
    void receiveHandlerStraightOrThroughTheSignal();

    void forcedDisconnectStillDeliversLastSend_data();
    void forcedDisconnectStillDeliversLastSend();
    void forcedDisconnectLingersOnlyUntilAllIsSent();
    void sendToAReaderThatNeverReadsIsBounded_data();
    void sendToAReaderThatNeverReadsIsBounded();
    void readerThatNeverReadsIsDropped();
    void waitingRosterIsReplacedByTheNewer();
    void linkOptionsOnBothEnds_data();
    void linkOptionsOnBothEnds();
    void socketErrorsInLinuxWords_data();
    void socketErrorsInLinuxWords();

    void clientConnectsFromItsSourceAddress();
    void clientSeesTheServerCloseAsAnEmptyRead();
    void clientFailuresAreErrors_data();
    void clientFailuresAreErrors();
    void clientAttemptWithoutAnswerEnds();
    void clientNewAttemptReplacesPending_data();
    void clientNewAttemptReplacesPending();
};

void tst_tcpcomponent::cleanup()
{
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

// Octets of one, two and three digits, and zeros, written without padding.
void tst_tcpcomponent::listenIsIPv4AndPeersAreDotted_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("one digit") << QStringLiteral("127.0.1.5");
    QTest::newRow("two digits") << QStringLiteral("127.10.99.42");
    QTest::newRow("three digits") << QStringLiteral("127.100.200.255");
    QTest::newRow("zeros") << QStringLiteral("127.0.0.10");
}

void tst_tcpcomponent::listenIsIPv4AndPeersAreDotted()
{
    QFETCH(QString, source);
    Recorded server;
    QVERIFY(server.component.listen(0, "0.0.0.0"));
    const quint16 port = server.component.serverPort();
    RawPeer peer(source);
    QVERIFY(peer.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 1);
    // Never "::ffff:127.0.1.5": a client is known by this text alone.
    QCOMPARE(server.events[0].peer, source);
    QCOMPARE(server.walk().size(), 1);
    QVERIFY(server.walk().first()->isConnected());
    QCOMPARE(server.walk().first()->peerAddressBytes(), source.toLatin1());
}

void tst_tcpcomponent::listenFailureReportsDuringTheCall_data()
{
    QTest::addColumn<bool>("german");
    QTest::newRow("C locale") << false;
    QTest::newRow("German locale") << true;
}

void tst_tcpcomponent::listenFailureReportsDuringTheCall()
{
    QFETCH(bool, german);
    std::optional<GermanMessages> messages;
    if (german)
    {
#ifdef Q_OS_WIN
        QSKIP("the German locale is the C library's on Linux; Windows words its errors in the desktop's language");
#endif
        QVERIFY2(messages.emplace().isActive(), qPrintable(messages->why()));
    }

    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    Recorded server;
    bool result = true;
    result = server.component.listen(holder.serverPort(), "0.0.0.0");
    // The error came inside the call, before its result: in English, with the
    // address and port that are taken.
    QCOMPARE(server.count("error"), 1);
    QVERIFY(!result);
    QCOMPARE(QString::fromUtf8(server.events[0].data),
             QStringLiteral("The bound address is already in use (0.0.0.0 port %1)").arg(holder.serverPort()));
    QVERIFY(!server.component.stepCursor());
}

void tst_tcpcomponent::restartAfterStopAndSecondListener()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer a("127.0.1.1"), b("127.0.1.2");
    QVERIFY(a.connectTo(port));
    QVERIFY(b.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 2);

    // The server closes first, leaving its side in TIME_WAIT; listening again must work.
    server.component.disconnectAll();
    QCOMPARE(server.walk().size(), 0);
    QCOMPARE(server.component.serverPort(), quint16(0));
    QVERIFY(a.waitForClosedByPeer());
    QVERIFY(b.waitForClosedByPeer());
    QVERIFY(server.component.listen(port));
    QCOMPARE(server.component.serverPort(), port);

    Recorded second;
    QVERIFY(!second.component.listen(port));
    QCOMPARE(second.count("error"), 1);
    QCOMPARE(second.component.serverPort(), quint16(0));
}

void tst_tcpcomponent::pickedPortIsHeldByNoSocket_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::newRow("listening on 127.0.0.1") << QByteArray("listening");
    QTest::newRow("connected from 127.0.1.60") << QByteArray("connected");
    QTest::newRow("TIME_WAIT from 127.0.1.61") << QByteArray("time-wait");
}

// The port picker for listeners that must be given a port: its ports lie
// below the source range, where no connection takes them, and it takes none
// that a socket holds on any loopback address, as any such socket keeps a
// listener on every address out (a test client's TIME_WAIT included).
void tst_tcpcomponent::pickedPortIsHeldByNoSocket()
{
    QFETCH(QByteArray, held);
    const quint16 port = FreePort();
    QVERIFY(port != 0);
    QVERIFY2(port < SourcePortsFrom(), qPrintable(QString::number(port)));
#ifndef Q_OS_WIN
    // Reserved for this process: another picker's probe finds it held. (On
    // Windows a port is only checked, as no socket may stay beside a listener.)
    QVERIFY(!PortUnheld(port));
    ReleasePort(port);
#endif
    QVERIFY(PortUnheld(port));

    QTcpServer holder;
    quint16 peerPort = 0;
    Socket peerEnd = NoSocket, client = NoSocket, accepted = NoSocket;
    const auto closeAll = qScopeGuard(
        [&]
        {
            for (Socket fd : {peerEnd, client, accepted})
                if (fd != NoSocket)
                    CloseSocket(fd);
        });
#ifdef Q_OS_WIN
    // Measured: under Wine a bind on the wildcard address succeeds beside a
    // connection, or its TIME_WAIT, from another loopback address on the port.
    if (held != "listening" && RunningUnderWine())
        QSKIP("Wine binds the wildcard address beside a connection from another address on the port");
#endif
    if (held == "listening")
        QVERIFY(holder.listen(QHostAddress::LocalHost, port));
    else
    {
        peerEnd = ListenOnLoopback(&peerPort);
        QVERIFY(peerEnd != NoSocket);
        client = ConnectFrom(held == "connected" ? "127.0.1.60" : "127.0.1.61", port, peerPort);
        QVERIFY(client != NoSocket);
        // The handshake is done: the connection waits in the listener's queue.
        accepted = AcceptOne(peerEnd);
        QVERIFY(accepted != NoSocket);
        if (held == "time-wait")
        {
            // The client closes first, so its side is the one left waiting.
            CloseSocket(std::exchange(client, NoSocket));
            CloseSocket(std::exchange(accepted, NoSocket));
            QTRY_VERIFY(LocalPortInState(port, "06"));
        }
    }
    QVERIFY(!PortUnheld(port));
    Recorded server;
    QVERIFY(!server.component.listen(port));
    QCOMPARE(QString::fromUtf8(server.events.value(0).data),
             QStringLiteral("The bound address is already in use (0.0.0.0 port %1)").arg(port));
    QVERIFY(FreePort() != port);
}

void tst_tcpcomponent::cursorWalksNewestFirst()
{
    Recorded server;
    QVERIFY(!server.component.stepCursor()); // no listener: nothing to walk
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    QVERIFY(!server.component.stepCursor());

    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 1; i <= 3; ++i)
    {
        peers.push_back(std::make_unique<RawPeer>(QString("127.0.1.%1").arg(i)));
        QVERIFY(peers.back()->connectTo(port));
        QTRY_COMPARE(server.count("accept"), i);
    }
    QStringList order;
    for (TcpConnection *c : server.walk())
        order << c->peerAddress();
    QCOMPARE(order, QStringList({"127.0.1.3", "127.0.1.2", "127.0.1.1"}));
    // The walk's last step gave false and put the cursor back on the listener.
    QVERIFY(server.component.stepCursor());
    QCOMPARE(server.component.cursor()->peerAddress(), QString("127.0.1.3"));

    // A connection whose peer has closed is not connected, even before its
    // empty read is delivered; after it, it is gone from the list.
    server.onReceive = [&](TcpConnection *, const QByteArray &data)
    {
        if (data.isEmpty())
            return;
        for (TcpConnection *c : server.walk())
            if (c->peerAddress() == "127.0.1.2")
                QVERIFY(!c->isConnected());
    };
    peers[1]->close();
    QTRY_VERIFY(!peers[1]->socket()->isOpen() || peers[1]->socket()->state() == QAbstractSocket::UnconnectedState);
    QTRY_VERIFY(server.sawEmptyReadFrom("127.0.1.2"));
    QTRY_COMPARE(server.walk().size(), 2);
}

void tst_tcpcomponent::cursorStepsToAnAddress_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("before"); // connections it stops at, all connected
    QTest::addColumn<int>("after");  // once the newest 127.0.1.14 has left
    QTest::newRow("two connections from one address") << QByteArray("127.0.1.14") << 2 << 1;
    QTest::newRow("longer address") << QByteArray("127.0.1.141") << 1 << 1;
    QTest::newRow("other address") << QByteArray("127.0.1.42") << 1 << 1;
    QTest::newRow("prefix of an address") << QByteArray("127.0.1.1") << 0 << 0;
    QTest::newRow("trailing blank") << QByteArray("127.0.1.14 ") << 0 << 0;
    QTest::newRow("empty") << QByteArray() << 0 << 0;
    QTest::newRow("longer than any IPv4 address") << QByteArray("127.0.1.14.127.0.1.14") << 0 << 0;
}

void tst_tcpcomponent::cursorStepsToAnAddress()
{
    QFETCH(QByteArray, target);
    QFETCH(int, before);
    QFETCH(int, after);

    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (const char *address : {"127.0.1.14", "127.0.1.42", "127.0.1.141", "127.0.1.14"})
    {
        peers.push_back(std::make_unique<RawPeer>(QString::fromLatin1(address)));
        QVERIFY(peers.back()->connectTo(port));
        QTRY_COMPARE(server.count("accept"), int(peers.size()));
    }
    const auto stops = [&]
    {
        // Walked twice: with the bytes at each step, and with the address
        // read once for the whole walk, as the server sends.
        const TcpComponent::CursorTarget readOnce(target);
        QList<TcpConnection *> found[2];
        for (int form = 0; form < 2; ++form)
        {
            server.component.resetCursor();
            while (form == 0 ? server.component.stepCursorTo(target) : server.component.stepCursorTo(readOnce))
                found[form].append(server.component.cursor());
            // The last step put the cursor back on the listener.
            if (server.component.cursor())
                return -1;
        }
        // The stops are the plain walk's connections with that address, in order.
        QList<TcpConnection *> expected;
        for (TcpConnection *c : server.walk())
            if (c->peerAddressBytes() == target)
                expected.append(c);
        return found[0] == expected && found[1] == expected ? int(expected.size()) : -2;
    };
    QCOMPARE(stops(), before);

    // The list's addresses follow the list when a connection leaves it.
    peers.back()->close();
    QTRY_VERIFY(server.sawEmptyReadFrom("127.0.1.14"));
    QTRY_COMPARE(server.walk().size(), 3);
    QCOMPARE(stops(), after);
}

void tst_tcpcomponent::peerCloseIsAnEmptyRead_data()
{
    QTest::addColumn<QByteArray>("lastData");
    QTest::addColumn<bool>("reset");
    // Data and close both arrive while another connection's handler runs:
    // the close is known before anything is delivered.
    QTest::addColumn<bool>("busy");
    const QByteArray several = Distinct(int(3 * TcpComponent::MaxRead + 5), 4);
    QTest::newRow("close") << QByteArray() << false << false;
    QTest::newRow("reset") << QByteArray() << true << false;
    QTest::newRow("data then close") << QByteArray("last words") << false << false;
    QTest::newRow("data then reset") << QByteArray("last words") << true << false;
    QTest::newRow("more than one read then close") << several << false << false;
    QTest::newRow("data then close, while busy") << QByteArray("last words") << false << true;
    QTest::newRow("data then reset, while busy") << QByteArray("last words") << true << true;
    QTest::newRow("more than one read then close, while busy") << several << false << true;
}

void tst_tcpcomponent::peerCloseIsAnEmptyRead()
{
    QFETCH(QByteArray, lastData);
    QFETCH(bool, reset);
    QFETCH(bool, busy);
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer peer("127.0.1.7");
    QVERIFY(peer.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 1);
    const auto sendAndClose = [&]
    {
        if (!lastData.isEmpty())
        {
            // Sent and closed in one go: the data must still come through first.
            peer.socket()->write(lastData);
            peer.socket()->flush();
        }
        peer.close(reset);
    };
    RawPeer other("127.0.1.6");
    if (busy)
    {
        QVERIFY(other.connectTo(port));
        QTRY_COMPARE(server.count("accept"), 2);
        server.onReceive = [&](TcpConnection *, const QByteArray &data)
        {
            if (data != "hold")
                return;
            sendAndClose();
            QTest::qWait(300);
        };
        QVERIFY(other.send("hold"));
    }
    else
    {
        sendAndClose();
    }

    QTRY_VERIFY_WITH_TIMEOUT(server.sawEmptyReadFrom("127.0.1.7"), 10000);
    QCOMPARE(server.count("error"), 0);
    if (!reset || !lastData.isEmpty())
        QCOMPARE(server.receivedFrom("127.0.1.7"), lastData);
    QCOMPARE(server.events.last().kind, QString("receive"));
    QVERIFY(server.events.last().data.isEmpty());
    QTRY_COMPARE(server.component.connectionCount(), busy ? 1 : 0);
    // Exactly one empty read for the close.
    QTest::qWait(50);
    int empties = 0;
    for (const Event &e : server.events)
        empties += e.kind == "receive" && e.data.isEmpty();
    QCOMPARE(empties, 1);
}

// A peer sends its last bytes and resets while the server sends to it. The
// send fails, and what the peer sent before the reset is still read, all of
// it, then the empty read. The link already holds one full read, so the send
// cannot take the rest in ahead of itself: the rest, its "bye" last, is in
// the kernel when the send finds the reset.
void tst_tcpcomponent::lastBytesOutliveASendThatFindsAReset()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer peer("127.0.1.7");
    RawPeer other("127.0.1.6");
    QVERIFY(peer.connectTo(port));
    QVERIFY(other.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 2);

    const QByteArray last = Distinct(int(TcpComponent::MaxRead) + 1000, 5) + "bye";
    bool staged = false;
    // Staged inside another connection's handler, so nothing of it is
    // delivered before the send.
    server.onReceive = [&](TcpConnection *, const QByteArray &data)
    {
        if (data != "hold")
            return;
        server.component.resetCursor();
        QVERIFY(server.component.stepCursorTo("127.0.1.7"));
        TcpConnection *target = server.component.cursor();
        peer.socket()->write(last);
        QVERIFY(peer.waitUntilAcknowledged());
        QVERIFY(QTest::qWaitFor([&] { return target->bytesAvailable() == TcpComponent::MaxRead; }, 5000));
        peer.close(true);
        server.component.send("list 127.0.1.6", target);
        staged = true;
    };
    QVERIFY(other.send("hold"));
    QTRY_VERIFY(staged);

    QTRY_VERIFY_WITH_TIMEOUT(server.sawEmptyReadFrom("127.0.1.7"), 10000);
    QCOMPARE(server.receivedFrom("127.0.1.7").size(), last.size());
    QCOMPARE(server.receivedFrom("127.0.1.7"), last);
    for (const Event &e : server.events)
        QVERIFY2(e.data.size() <= TcpComponent::MaxRead && e.kind != "error", e.kind.toUtf8() + ' ' + e.data.left(200));
    QCOMPARE(server.count("error"), 0);
    QTRY_COMPARE(server.component.connectionCount(), 1);
}

void tst_tcpcomponent::readsAreBoundedAndNothingIsLeft()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer peer("127.0.1.8");
    QVERIFY(peer.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 1);

    const QByteArray big = Distinct(4 * 1024 * 1024 + 1, 3);
    peer.socket()->write(big);
    QTRY_COMPARE_WITH_TIMEOUT(server.receivedFrom("127.0.1.8").size(), big.size(), 20000);
    QCOMPARE(server.receivedFrom("127.0.1.8"), big);
    int reads = 0;
    for (const Event &e : server.events)
    {
        if (e.kind != "receive")
            continue;
        ++reads;
        QVERIFY2(e.data.size() <= TcpComponent::MaxRead, QByteArray::number(e.data.size()));
    }
    QVERIFY(reads >= 17);

    // 262144 bytes fit one read; one more byte needs a second, separate event.
    server.events.clear();
    peer.socket()->write(Distinct(int(TcpComponent::MaxRead), 1));
    QTRY_COMPARE(server.receivedFrom("127.0.1.8").size(), TcpComponent::MaxRead);
}

void tst_tcpcomponent::eventsWaitWhileAHandlerShowsARealBox()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer first("127.0.1.1"), second("127.0.1.2"), third("127.0.1.3");
    QVERIFY(first.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 1);

    int eventsWhileOpen = -1;
    server.onReceive = [&](TcpConnection *, const QByteArray &data)
    {
        if (data != "box")
            return;
        // While the box is open: more data on this connection, a new client
        // with data, and a client that connects, sends and closes at once.
        QTimer::singleShot(0,
                           [&]
                           {
                               first.send("after");
                               QVERIFY(second.connectTo(port));
                               second.send("hello");
                               QVERIFY(third.connectTo(port));
                               third.send("bye-ish");
                               third.close();
                               const int before = int(server.events.size());
                               QTest::qWait(300);
                               eventsWhileOpen = int(server.events.size()) - before;
                               CloseNextRealBox();
                           });
        ShowMessageBox(BoxKind::Warning, "Network error", "held");
    };
    QVERIFY(first.send("box"));
    QTRY_VERIFY_WITH_TIMEOUT(eventsWhileOpen >= 0, 10000);
    QCOMPARE(eventsWhileOpen, 0);
    QCOMPARE(server.maxDepth, 1);

    // Afterwards everything that came is served, nothing left waiting.
    QTRY_COMPARE(server.receivedFrom("127.0.1.1"), QByteArray("boxafter"));
    QTRY_COMPARE(server.count("accept"), 3);
    QTRY_COMPARE(server.receivedFrom("127.0.1.2"), QByteArray("hello"));
    QTRY_COMPARE(server.receivedFrom("127.0.1.3"), QByteArray("bye-ish"));
    QTRY_VERIFY(server.sawEmptyReadFrom("127.0.1.3"));
    QCOMPARE(server.maxDepth, 1);
    QCOMPARE(server.count("error"), 0);
}

void tst_tcpcomponent::handlerExceptionIsReportedOnce()
{
    BoxRecorder boxes;
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer peer("127.0.1.9");
    QVERIFY(peer.connectTo(port));
    QTRY_COMPARE(server.count("accept"), 1);
    server.onReceive = [](TcpConnection *, const QByteArray &data)
    {
        if (data == "throw")
            throw ConvertError("\"x\" is an invalid integer");
    };
    QVERIFY(peer.send("throw"));
    QTRY_COMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].text, QString("\"x\" is an invalid integer"));
    QCOMPARE(boxes.boxes[0].kind, BoxKind::Error);
    // The component goes on delivering.
    QVERIFY(peer.send("next"));
    QTRY_COMPARE(server.receivedFrom("127.0.1.9"), QByteArray("thrownext"));
    QCOMPARE(boxes.boxes.size(), 1);
}

namespace
{
// A receiver that can tell whether it was called through a signal.
struct Receiver : QObject
{
    using QObject::sender;
};
} // namespace

// Each row: what happens, in order, and what the receivers saw. The handler
// of connectReceive reads and notes how it was called ("straight" or
// "signal:"); steps: send:TEXT (the peer sends, and the test waits for it to
// be read), join / leave / destroy (a second receiver, which notes what the
// handler read), cut (the handler's own connection goes, and a plain receiver
// that reads takes its place), block (the component's signals are blocked),
// close (the peer closes, and the test waits for the connection to go).
void tst_tcpcomponent::receiveHandlerStraightOrThroughTheSignal_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("seen");

    QTest::newRow("alone: straight, the end too")
        << QStringList{"send:one", "close"} << QStringList{"straight:one", "straight:"};
    QTest::newRow("beside a second receiver: both through the signal; straight again once it leaves")
        << QStringList{"send:one", "join", "send:two", "leave", "send:three", "close"}
        << QStringList{"straight:one", "signal:two", "second:two", "straight:three", "straight:"};
    QTest::newRow("the second receiver destroyed: straight again")
        << QStringList{"send:one", "join", "send:two", "destroy", "send:three", "close"}
        << QStringList{"straight:one", "signal:two", "second:two", "straight:three", "straight:"};
    QTest::newRow("its own connection cut: the signal's one receiver is told")
        << QStringList{"send:one", "cut", "send:two", "close"} << QStringList{"straight:one", "plain:two", "plain:"};
    QTest::newRow("signals blocked: nobody is told, the connection still goes")
        << QStringList{"send:one", "block", "close"} << QStringList{"straight:one"};
}

void tst_tcpcomponent::receiveHandlerStraightOrThroughTheSignal()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, seen);

    TcpComponent component;
    Receiver receiver;
    QStringList got;
    QByteArray lastRead;
    const auto handler = [&](TcpConnection *c)
    {
        lastRead = component.read(c);
        got << (receiver.sender() ? "signal:" : "straight:") + QString::fromLatin1(lastRead);
    };
    const QMetaObject::Connection own = component.connectReceive(&receiver, handler);
    QVERIFY(own);
    auto second = std::make_unique<QObject>();
    QMetaObject::Connection secondConnection;
    QVERIFY(component.listen(0));
    RawPeer peer("127.0.1.41");
    QVERIFY(peer.connectTo(component.serverPort()));
    for (const QString &step : steps)
    {
        const QString arg = step.section(':', 1);
        if (step.startsWith("send:"))
        {
            QVERIFY(peer.send(arg.toLatin1()));
            QTRY_COMPARE(lastRead, arg.toLatin1());
        }
        else if (step == "join")
            secondConnection = QObject::connect(&component, &TcpComponent::OnReceive, second.get(),
                                                [&] { got << "second:" + QString::fromLatin1(lastRead); });
        else if (step == "leave")
            QVERIFY(QObject::disconnect(secondConnection));
        else if (step == "destroy")
            second.reset();
        else if (step == "cut")
        {
            QVERIFY(QObject::disconnect(own));
            QObject::connect(&component, &TcpComponent::OnReceive, &receiver,
                             [&](TcpConnection *c)
                             {
                                 lastRead = component.read(c);
                                 got << "plain:" + QString::fromLatin1(lastRead);
                             });
        }
        else if (step == "block")
            component.blockSignals(true);
        else if (step == "close")
        {
            peer.close();
            QTRY_COMPARE(component.connectionCount(), 0);
        }
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(got, seen);
}

void tst_tcpcomponent::forcedDisconnectStillDeliversLastSend_data()
{
    QTest::addColumn<bool>("all");
    QTest::newRow("whole component") << true;
    QTest::newRow("one connection") << false;
}

void tst_tcpcomponent::forcedDisconnectStillDeliversLastSend()
{
    QFETCH(bool, all);
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    std::vector<std::unique_ptr<RawPeer>> peers;
    // Two of the three share one address.
    for (const char *ip : {"127.0.1.1", "127.0.1.2", "127.0.1.2"})
    {
        peers.push_back(std::make_unique<RawPeer>(ip));
        QVERIFY(peers.back()->connectTo(port));
    }
    QTRY_COMPARE(server.count("accept"), 3);
    for (TcpConnection *c : server.walk())
        server.component.send("bye", c);
    if (all)
    {
        server.component.disconnectAll();
        QVERIFY(!server.component.isListening());
    }
    else
    {
        for (TcpConnection *c : server.walk())
            server.component.disconnectOne(c);
    }
    // At once: nothing left in the list, before the loop runs again.
    QCOMPARE(server.walk().size(), 0);
    for (auto &p : peers)
    {
        QVERIFY(p->waitForClosedByPeer());
        QCOMPARE(p->received(), QByteArray("bye"));
    }
    QCOMPARE(server.count("error"), 0);
}

void tst_tcpcomponent::forcedDisconnectLingersOnlyUntilAllIsSent()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer slow("127.0.1.22");
    QPointer<TcpConnection> c = AcceptHeldReader(server, port, slow);
    QVERIFY(c);

    // Enough that the kernel is full and half the send limit waits on our side.
    QByteArray accepted;
    for (int i = 0; i < 100 && c->bytesToWrite() < TcpComponent::SendLimit / 2; ++i)
    {
        const QByteArray chunk = Distinct(128 * 1024, i);
        QCOMPARE(server.component.send(chunk, c), qint64(chunk.size()));
        accepted += chunk;
        QTest::qWait(5);
    }
    QVERIFY(c->bytesToWrite() >= TcpComponent::SendLimit / 2);

    server.component.disconnectOne(c);
    QCOMPARE(server.walk().size(), 0);
    QTest::qWait(50);
    // Out of the list and closed to new sends, yet still sending.
    QVERIFY(c);
    QVERIFY(!c->isConnected());
    QCOMPARE(server.component.send("late", c), qint64(0));
    QTRY_COMPARE(server.count("error"), 1);

    // Once the peer reads, everything arrives, then the close; the connection
    // goes as soon as its last byte is out, long before the bound.
    slow.holdReading(false);
    QVERIFY(slow.waitForClosedByPeer(5000));
    QCOMPARE(slow.received().size(), accepted.size());
    QCOMPARE(slow.received(), accepted);
    QTRY_VERIFY_WITH_TIMEOUT(c.isNull(), 3000);
    QCOMPARE(server.count("receive"), 0);
}

void tst_tcpcomponent::sendToAReaderThatNeverReadsIsBounded_data()
{
    // The bound that refuses the text first, and what the report says.
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<QByteArray>("report");
    QTest::newRow("its own queue") << TcpComponent::QueueBudget
                                   << QByteArray("Cannot send to 127.0.1.20: its send buffer is full");
    QTest::newRow("all the queues together")
        << qint64(TcpComponent::SendLimit / 2) << QByteArray("Cannot send to 127.0.1.20: the server's queues are full");
}

void tst_tcpcomponent::sendToAReaderThatNeverReadsIsBounded()
{
    QFETCH(qint64, budget);
    QFETCH(QByteArray, report);
    Recorded server;
    server.component.setQueueBudget(budget);
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer slow("127.0.1.20");
    TcpConnection *c = AcceptHeldReader(server, port, slow);
    QVERIFY(c);

    // Distinct chunks: Qt shares identical ones, which would hide the growth.
    QByteArray accepted;
    int refused = 0;
    for (int i = 0; i < 200 && refused < 3; ++i)
    {
        const QByteArray chunk = Distinct(256 * 1024, i);
        if (server.component.send(chunk, c) == chunk.size())
            accepted += chunk;
        else
            ++refused;
    }
    QCOMPARE(refused, 3);
    QTRY_COMPARE(server.count("error"), 1); // one report while it waits
    QCOMPARE(server.events.last().data, report);
    // A listener has no connection of its own to send on.
    QCOMPARE(server.component.send("to nobody"), 0);
    QTRY_COMPARE(server.count("error"), 2);
    QCOMPARE(server.events.last().data, QByteArray("Cannot send: the connection is closed"));

    // Below the bound nothing was lost: the reader gets every accepted byte.
    slow.holdReading(false);
    QTRY_COMPARE_WITH_TIMEOUT(slow.received().size(), accepted.size(), 20000);
    QCOMPARE(slow.received(), accepted);
}

void tst_tcpcomponent::readerThatNeverReadsIsDropped()
{
    Recorded server;
    server.component.dropStuckReaders = true;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer reader("127.0.1.21");
    QVERIFY(reader.connectTo(port));
    RawPeer stuck("127.0.1.20");
    QVERIFY(AcceptHeldReader(server, port, stuck));
    QCOMPARE(server.count("accept"), 2);

    // Each chunk goes to every connection in one walk, as the relay sends. The
    // stuck one (newest, so first in the walk) leaves the walk at the send that
    // would pass the bound; the walk goes on to the other one.
    QByteArray sent;
    int walks = 0;
    for (; walks < 200 && server.walk().size() == 2; ++walks)
    {
        const QByteArray chunk = Distinct(256 * 1024, walks);
        QStringList took;
        server.component.resetCursor();
        while (server.component.stepCursor())
        {
            TcpConnection *c = server.component.cursor();
            if (server.component.send(chunk, c) == chunk.size())
                took << c->peerAddress();
        }
        QVERIFY2(took.contains("127.0.1.21"), qPrintable(took.join(' ')));
        sent += chunk;
        QTRY_COMPARE_WITH_TIMEOUT(reader.received().size(), sent.size(), 10000);
    }
    QVERIFY2(walks < 200, "the stuck reader was never dropped");
    QCOMPARE(server.walk().size(), 1);
    QCOMPARE(server.walk().first()->peerAddress(), QStringLiteral("127.0.1.21"));
    QCOMPARE(reader.received(), sent);

    // Told once, after the walk; no error to show.
    QTRY_COMPARE(server.count("drop"), 1);
    QCOMPARE(server.events.last().peer, QStringLiteral("127.0.1.20"));
    QCOMPARE(server.count("error"), 0);

    // The stuck peer finds its connection cut; the other one carries on.
    stuck.holdReading(false);
    QVERIFY(stuck.waitForClosedByPeer(10000));
    QVERIFY(reader.send("still here"));
    QTRY_COMPARE(server.receivedFrom("127.0.1.21"), QByteArray("still here"));
    QCOMPARE(server.count("drop"), 1);
}

// Rosters are snapshots: one that waits for a slow reader, not yet started,
// is replaced in its place by the newer one, and counts once toward the
// bound. Messages all arrive, in order; the last roster is the newest.
void tst_tcpcomponent::waitingRosterIsReplacedByTheNewer()
{
    using Kind = TcpComponent::SendKind;
    Recorded server;
    server.component.dropStuckReaders = true;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    RawPeer reader("127.0.1.40");
    TcpConnection *c = AcceptHeldReader(server, port, reader);
    QVERIFY(c);
    // Reads everything from now on, until size bytes have come.
    const auto readUntil = [&](qsizetype size)
    {
        reader.holdReading(false);
        return QTest::qWaitFor([&] { return reader.received().size() >= size; }, 20000);
    };

    // Fill the kernel until the component holds bytes of its own for it.
    // Without a bound on unsent bytes (Windows) the kernel takes both
    // buffers' worth first.
    QByteArray expected;
    for (int i = 0; i < 1024 && c->bytesToWrite() == 0; ++i)
    {
        const QByteArray fill = Distinct(16 * 1024, i);
        QCOMPARE(server.component.send(fill, c), fill.size());
        expected += fill;
    }
    QVERIFY(c->bytesToWrite() > 0);
    const QByteArray m1 = "msg 127.0.1.1 one", m2 = "msg 127.0.1.1 two", m3 = "msg 127.0.1.1 three";
    QVERIFY(server.component.send("list a", c, Kind::Snapshot) > 0);
    QVERIFY(server.component.send(m1, c) > 0);
    QVERIFY(server.component.send("list b", c, Kind::Snapshot) > 0);
    QVERIFY(server.component.send(m2, c) > 0);
    const qint64 before = c->bytesToWrite();
    QVERIFY(server.component.send("list c c", c, Kind::Snapshot) > 0);
    QCOMPARE(c->bytesToWrite(), before + 2);
    QVERIFY(server.component.send(m3, c) > 0);

    // A roster far larger than the bound's share, replaced again and again,
    // never passes it: only the newest counts.
    const QByteArray big = "list " + Distinct(300 * 1024, 7);
    for (int i = 0; i < 20; ++i)
        QVERIFY(server.component.send(big, c, Kind::Snapshot) > 0);
    const QByteArray last = "list " + Distinct(300 * 1024, 8);
    QVERIFY(server.component.send(last, c, Kind::Snapshot) > 0);
    QCOMPARE(server.count("drop"), 0);

    expected += last + m1 + m2 + m3;
    QVERIFY(readUntil(expected.size()));
    QCOMPARE(reader.received().size(), expected.size());
    QVERIFY(reader.received() == expected);

    // Once nothing waits, a roster goes out at once, and the next one too.
    QCOMPARE(server.component.send("list d", c, Kind::Snapshot), 6);
    QCOMPARE(server.component.send("list e", c, Kind::Snapshot), 6);
    QVERIFY(readUntil(expected.size() + 12));
    QVERIFY(reader.received().endsWith("list dlist e"));
    expected = reader.received();

    // Rosters are paced: right after a large one, the next waits its turn,
    // replaced meanwhile by any newer one; messages do not wait behind it.
    const QByteArray large = "list " + Distinct(int(TcpComponent::SnapshotRate), 9);
    QCOMPARE(server.component.send(large, c, Kind::Snapshot), large.size());
    QVERIFY(server.component.send("list f", c, Kind::Snapshot) > 0);
    QVERIFY(server.component.holdsSnapshots());
    QVERIFY(server.component.send(m1, c) > 0);
    QVERIFY(server.component.send("list g", c, Kind::Snapshot) > 0);
    QVERIFY(readUntil(expected.size() + large.size() + m1.size()));
    QCOMPARE(reader.received().mid(expected.size()), large + m1);
    QVERIFY(readUntil(expected.size() + large.size() + m1.size() + 6));
    QCOMPARE(reader.received().mid(expected.size()), large + m1 + "list g");
    QCOMPARE(server.count("drop"), 0);
    QVERIFY(!server.component.holdsSnapshots());
}

void tst_tcpcomponent::linkOptionsOnBothEnds_data()
{
    QTest::addColumn<bool>("configured");
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("userTimeout");
    QTest::addColumn<int>("sendBuffer");
    QTest::addColumn<int>("receiveBuffer");
    QTest::addColumn<int>("unsent");

    // What both programs run with, nothing set: probes after 60 s of silence,
    // every 10 s, given up 120 s after the last sign of life (60 + 6 * 10);
    // unacknowledged bytes end the link after the same 120 s; 16 KiB unsent at
    // most; 512 KiB buffers each way.
    QTest::newRow("defaults") << false << 60 << 10 << 6 << 120000 << 512 * 1024 << 512 * 1024 << 16 * 1024;
    QTest::newRow("set") << true << 5 << 2 << 3 << 9000 << 8192 << 16384 << 4096;
}

// Keep-alive (a vanished idle peer is found out) and fixed kernel buffers (what
// the kernel holds per connection is bounded), on accepted connections and on
// the client's own.
void tst_tcpcomponent::linkOptionsOnBothEnds()
{
    QFETCH(bool, configured);
    QFETCH(int, idle);
    QFETCH(int, interval);
    QFETCH(int, count);
    QFETCH(int, userTimeout);
    QFETCH(int, sendBuffer);
    QFETCH(int, receiveBuffer);
    QFETCH(int, unsent);
    NetLinkOptions options;
    options.keepAliveIdleSecs = idle;
    options.keepAliveIntervalSecs = interval;
    options.keepAliveCount = count;
    options.userTimeoutMs = userTimeout;
    options.sendBufferBytes = sendBuffer;
    options.receiveBufferBytes = receiveBuffer;
    options.unsentBytes = unsent;

    Recorded server;
    if (configured)
        server.component.setLinkOptions(options);
    const quint16 port = FreePort();
    QVERIFY(server.component.listen(port));
    Recorded client;
    if (configured)
        client.component.setLinkOptions(options);
    client.component.setSourceAddress(QHostAddress("127.0.1.41"));
    QVERIFY(client.component.connectTo("127.0.0.1", port));
    QTRY_COMPARE(client.count("connect"), 1);
    QTRY_COMPARE(server.count("accept"), 1);

    const auto option = [](Socket fd, int level, int name)
    {
        // Zero first: Wine writes a boolean option in one byte.
        int value = 0;
        socklen_t size = sizeof value;
        return ::getsockopt(fd, level, name, reinterpret_cast<char *>(&value), &size) == 0 ? value : -1;
    };
    for (TcpConnection *c : {server.walk().first(), client.component.clientConnection()})
    {
        QVERIFY(c->socketDescriptor() >= 0);
        const Socket fd = Socket(c->socketDescriptor());
#ifdef Q_OS_WIN
        // Windows keeps a buffer size as given, and bounds retransmissions in
        // seconds; it has no bound on unsent bytes but the send buffer.
        Q_UNUSED(unsent);
        QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(option(fd, SOL_SOCKET, SO_SNDBUF), sendBuffer);
        QCOMPARE(option(fd, SOL_SOCKET, SO_RCVBUF), receiveBuffer);
        if (RunningUnderWine())
        {
            // Measured: Wine 8 refuses TCP_KEEPIDLE, TCP_KEEPINTVL,
            // TCP_KEEPCNT and TCP_MAXRT, set and get, with WSAENOPROTOOPT;
            // it takes the timings through SIO_KEEPALIVE_VALS, which has no
            // read-back, and has no retransmission bound.
            QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), -1);
            QSKIP("Wine 8 has no TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT or TCP_MAXRT (WSAENOPROTOOPT); "
                  "its SIO_KEEPALIVE_VALS cannot be read back");
        }
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), idle);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), interval);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPCNT), count);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_MAXRT), (userTimeout + 999) / 1000);
#else
        QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), idle);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), interval);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPCNT), count);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), userTimeout);
        // The system doubles a buffer size it is given, for its bookkeeping.
        QCOMPARE(option(fd, SOL_SOCKET, SO_SNDBUF), 2 * sendBuffer);
        QCOMPARE(option(fd, SOL_SOCKET, SO_RCVBUF), 2 * receiveBuffer);
        QCOMPARE(option(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), unsent);
#endif
    }
}

void tst_tcpcomponent::socketErrorsInLinuxWords_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("words");
#ifdef Q_OS_WIN
    QTest::newRow("refused") << int(WSAECONNREFUSED) << "Connection refused";
    QTest::newRow("reset") << int(WSAECONNRESET) << "Connection reset by peer";
    QTest::newRow("aborted") << int(WSAECONNABORTED) << "Software caused connection abort";
    QTest::newRow("timed out") << int(WSAETIMEDOUT) << "Connection timed out";
    QTest::newRow("no route") << int(WSAEHOSTUNREACH) << "No route to host";
    QTest::newRow("network unreachable") << int(WSAENETUNREACH) << "Network is unreachable";
    QTest::newRow("address in use") << int(WSAEADDRINUSE) << "Address already in use";
    QTest::newRow("address not available") << int(WSAEADDRNOTAVAIL) << "Cannot assign requested address";
    QTest::newRow("no buffers") << int(WSAENOBUFS) << "No buffer space available";
    QTest::newRow("too many sockets") << int(WSAEMFILE) << "Too many open files";
    QTest::newRow("host not found") << int(WSAHOST_NOT_FOUND) << "Name or service not known";
    QTest::newRow("lookup, try again") << int(WSATRY_AGAIN) << "Temporary failure in name resolution";
    QTest::newRow("no address") << int(WSANO_DATA) << "No address associated with hostname";
#endif
}

// Where Windows words a socket's error itself, in the desktop's language, the
// component shows the words Linux gives the same error.
void tst_tcpcomponent::socketErrorsInLinuxWords()
{
#ifndef Q_OS_WIN
    QSKIP("the C library's texts of these errors are already the Linux words");
#else
    QFETCH(int, code);
    QFETCH(QString, words);
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, DWORD(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                          reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    const QString desktop = length ? QString::fromWCharArray(buffer, int(length)).trimmed() : QString();
    ::LocalFree(buffer);
    // Measured: Wine 8's message table has texts for a few Winsock errors
    // only (of these rows: refused, reset, too many sockets and the lookups);
    // for the others FormatMessage fails, so there is no text to word anew.
    if (desktop.isEmpty() && RunningUnderWine())
        QSKIP("Wine 8 has no system text for this Winsock error (FormatMessage fails)");
    QVERIFY2(!desktop.isEmpty(), "the system has no text for the error");
    QCOMPARE(EnglishSystemText(desktop), words);
    // Qt's own words stay as they are.
    QCOMPARE(EnglishSystemText(QStringLiteral("The remote host closed the connection")),
             QStringLiteral("The remote host closed the connection"));
#endif
}

void tst_tcpcomponent::clientConnectsFromItsSourceAddress()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();

    Recorded client;
    client.component.setSourceAddress(QHostAddress("127.0.1.33"));
    QVERIFY(client.component.connectTo("127.0.0.1", port));
    QVERIFY(!client.component.clientConnection());
    QTRY_COMPARE(client.count("connect"), 1);
    QCOMPARE(client.events[0].peer, QString("127.0.0.1"));
    QTRY_COMPARE(server.count("accept"), 1);
    QCOMPARE(server.events[0].peer, QString("127.0.1.33"));
    // Each end's own address: the client's is the one the server sees.
    TcpConnection *atServer = server.walk().first();
    QCOMPARE(client.component.clientConnection()->localAddress(), QString("127.0.1.33"));
    QCOMPARE(atServer->localAddress(), QString("127.0.0.1"));

    // Both ways, then the client leaves with a last send.
    server.component.send("list 127.0.1.33", atServer);
    QTRY_COMPARE(client.receivedFrom("127.0.0.1"), QByteArray("list 127.0.1.33"));
    client.component.send("bye");
    client.component.disconnectAll();
    QVERIFY(!client.component.clientConnection());
    QTRY_COMPARE(server.receivedFrom("127.0.1.33"), QByteArray("bye"));
    QTRY_VERIFY(server.sawEmptyReadFrom("127.0.1.33"));

    // Sending on a connection that is gone is reported, not silently lost.
    client.component.send("msg x y");
    QTRY_COMPARE(client.count("error"), 1);
}

void tst_tcpcomponent::clientSeesTheServerCloseAsAnEmptyRead()
{
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    Recorded client;
    client.component.setSourceAddress(QHostAddress("127.0.1.36"));
    bool connectedAtEnd = true;
    client.onReceive = [&](TcpConnection *c, const QByteArray &data)
    {
        if (data.isEmpty())
            connectedAtEnd = c->isConnected();
    };
    QVERIFY(client.component.connectTo("127.0.0.1", port));
    QTRY_COMPARE(client.count("connect"), 1);
    QTRY_COMPARE(server.count("accept"), 1);

    // A last word and the close in one go: the word first, then the end.
    server.component.send("list 127.0.1.36", server.walk().first());
    server.component.disconnectAll();
    QTRY_VERIFY(client.sawEmptyReadFrom("127.0.0.1"));
    QCOMPARE(client.receivedFrom("127.0.0.1"), QByteArray("list 127.0.1.36"));
    QCOMPARE(client.events.last().kind, QString("receive"));
    QVERIFY(!connectedAtEnd);
    QVERIFY(!client.component.clientConnection());
    QCOMPARE(client.count("error"), 0);
    QCOMPARE(client.component.send("msg all x"), qint64(0));
    QTRY_COMPARE(client.count("error"), 1);
}

void tst_tcpcomponent::clientFailuresAreErrors_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("german");
    // The reason, when the system's answer is certain.
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused") << "127.0.0.1" << false << "Connection refused";
    // The C library words it in German here; the component's text stays English.
    QTest::newRow("refused, German locale") << "127.0.0.1" << true << "Connection refused";
    // Not found, or no name server to ask.
    QTest::newRow("unknown host") << "no-such-host.invalid" << false << QString();
}

void tst_tcpcomponent::clientFailuresAreErrors()
{
    QFETCH(QString, address);
    QFETCH(bool, german);
    QFETCH(QString, reason);
    std::optional<GermanMessages> messages;
    if (german)
    {
#ifdef Q_OS_WIN
        QSKIP("the German locale is the C library's on Linux; Windows words its errors in the desktop's language");
#endif
        QVERIFY2(messages.emplace().isActive(), qPrintable(messages->why()));
    }

    Recorded client;
    client.component.setSourceAddress(QHostAddress("127.0.1.34"));
    const quint16 port = FreePort();
    client.component.connectTo(address, port);
    QTRY_COMPARE_WITH_TIMEOUT(client.count("error"), 1, 15000);
    // The reason, then the server's address and port.
    const QString text = QString::fromUtf8(client.events[0].data);
    const QString where = QStringLiteral(" (%1 port %2)").arg(address).arg(port);
    QVERIFY2(text.endsWith(where) && text.size() > where.size(), qPrintable(text));
    if (!reason.isEmpty())
        QCOMPARE(text, reason + where);
    QTest::qWait(50);
    QCOMPARE(client.count("connect"), 0);
    QCOMPARE(client.count("receive"), 0);
    QVERIFY(!client.component.clientConnection());
}

void tst_tcpcomponent::clientAttemptWithoutAnswerEnds()
{
    if (const char *why = UnansweredPort::unsupported())
        QSKIP(why);
    UnansweredPort silent;
    QVERIFY(silent.isReady());
    Recorded client;
    QCOMPARE(client.component.connectTimeout(), 15000);
    client.component.setSourceAddress(QHostAddress("127.0.1.37"));
    client.component.setConnectTimeout(300);

    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.component.connectTo("127.0.0.1", silent.port()));
    QVERIFY(client.component.isConnecting());
    QTRY_COMPARE_WITH_TIMEOUT(client.count("error"), 1, 10000);
    // The bound, not a failure at once (a coarse timer may fire up to 5 %
    // early), nor the system's own end of the attempt, minutes later.
    QVERIFY2(clock.elapsed() >= 270, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(QString::fromUtf8(client.events[0].data),
             QStringLiteral("Connection timed out after 0.3 seconds (127.0.0.1 port %1)").arg(silent.port()));
    QVERIFY(!client.component.isConnecting());
    QVERIFY(!client.component.clientConnection());
    QTest::qWait(100);
    QCOMPARE(client.events.size(), 1);
}

void tst_tcpcomponent::clientNewAttemptReplacesPending_data()
{
    QTest::addColumn<bool>("firstAnswers");
    QTest::newRow("the same server twice") << true;
    // The first attempt's bound passes while the second is connected.
    QTest::newRow("after a server that does not answer") << false;
}

void tst_tcpcomponent::clientNewAttemptReplacesPending()
{
    QFETCH(bool, firstAnswers);
    if (const char *why = UnansweredPort::unsupported())
        QSKIP(why);
    UnansweredPort silent;
    QVERIFY(silent.isReady());
    Recorded server;
    QVERIFY(server.component.listen(0));
    const quint16 port = server.component.serverPort();
    Recorded client;
    client.component.setSourceAddress(QHostAddress("127.0.1.35"));
    client.component.setConnectTimeout(200);
    client.component.connectTo("127.0.0.1", firstAnswers ? port : silent.port());
    client.component.connectTo("127.0.0.1", port);
    QVERIFY(client.component.isConnecting());
    QTRY_COMPARE(client.count("connect"), 1);
    QVERIFY(!client.component.isConnecting());
    QTest::qWait(400);
    QCOMPARE(client.count("connect"), 1);
    QCOMPARE(client.count("error"), 0);
    QVERIFY(client.component.clientConnection());
}

QTEST_MAIN(tst_tcpcomponent)
#include "tst_tcpcomponent.moc"
