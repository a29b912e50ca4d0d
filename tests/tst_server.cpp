// The server window over real sockets on loopback: start and stop, the roster,
// the relay and the reports, each peer at its own 127.0.1.x address.

#include "boxrecorder.h"
#include "config.h"
#include "formlayout.h"
#include "listrows.h"
#include "logview.h"
#include "peergroup.h"
#include "rawpeer.h"
#include "rostermodel.h"
#include "server.h"
#include "statuscircle.h"
#include "tcpcomponent.h"
#include "tcpconnection.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "waits.h"
#include "windowkeys.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
// What a model tells its views, one entry per change: "insert 0-0", "reset", ...
class ModelChanges : public QObject
{
public:
    // Nothing is recorded for changes made before construction, so a test fills the model first
    // and builds the recorder just ahead of the change it wants to see. The connections have this
    // object as context and end with it.
    explicit ModelChanges(QAbstractItemModel *model)
    {
        // The lambda is copied into the two connections that carry row numbers. An insertion of
        // one row on top has first 0 and last 0 and is recorded as "insert 0-0"; two rows on top
        // would read "insert 0-1".
        const auto range = [this](const char *what, int first, int last)
        { seen << QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(first).arg(last); };
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [range](const QModelIndex &, int first, int last) { range("insert", first, last); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [range](const QModelIndex &, int first, int last) { range("remove", first, last); });
        // The kinds from here to the layout change are recorded without detail. The tests expect
        // insertions on top and resets alone, so one of these turning up is enough to make a
        // comparison fail.
        connect(model, &QAbstractItemModel::rowsMoved, this, [this] { seen << QStringLiteral("move"); });
        connect(model, &QAbstractItemModel::dataChanged, this, [this] { seen << QStringLiteral("data"); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { seen << QStringLiteral("layout"); });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { seen << QStringLiteral("reset"); });
    }
    // Entries stand in the order the signals came. A test that checks one step clears the list
    // before that step.
    QStringList seen;
};

// The rows as a screen reader gets them: a list whose children are list
// items named by the rows' texts. The list's interface is made afresh, since
// without an active bridge Qt does not keep a cached one up to date.
QStringList AccessibleRows(QWidget *list)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(list);
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
    iface = QAccessible::queryAccessibleInterface(list);
    if (!iface || iface->role() != QAccessible::List)
        return {QStringLiteral("(not a list)")};
    QStringList out;
    for (int i = 0; i < iface->childCount(); ++i)
    {
        QAccessibleInterface *item = iface->child(i);
        out << (item && item->role() == QAccessible::ListItem ? item->text(QAccessible::Name)
                                                              : QStringLiteral("(not a list item)"));
    }
    return out;
}

// Kilobytes of the main thread's heap (the allocator's main arena) in memory.
#ifdef __GLIBC__
qint64 HeapResidentKb()
{
    QFile f(QStringLiteral("/proc/self/smaps"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    bool inHeap = false;
    for (const QByteArray &line : f.readAll().split('\n'))
    {
        if (line.endsWith("[heap]"))
            inHeap = true;
        else if (inHeap && line.startsWith("Rss:"))
            return line.mid(4).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}
#endif

// Freed memory the allocator keeps for itself: blocks written and freed,
// each between two blocks of the same size still in use, so that none of it
// joins the heap's end, which free() hands back by itself.
class KeptFreePages
{
public:
    KeptFreePages(int blocks, size_t size)
    {
        std::vector<void *> freed;
        for (int i = 0; i < 2 * blocks; ++i)
        {
            // Written through volatile stores, which the compiler cannot drop
            // along with the block.
            auto *block = static_cast<volatile char *>(std::malloc(size));
            for (size_t at = 0; at < size; at += 1024)
                block[at] = 1;
            (i % 2 == 0 ? freed : m_held).push_back(const_cast<char *>(block));
        }
        for (void *block : freed)
            std::free(block);
    }
    ~KeptFreePages()
    {
        for (void *block : m_held)
            std::free(block);
    }
    KeptFreePages(const KeptFreePages &) = delete;
    KeptFreePages &operator=(const KeptFreePages &) = delete;

private:
    std::vector<void *> m_held;
};
} // namespace

class tst_server : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void freedMemoryGoesBackOnceArrivalsSettle();
    void logShowsNewLinesByItself();

    void firstActivation_data();
    void firstActivation();
    void tabOrder();
    void keysReachTheLogAndBack();
    void altShowsTheMenuBarFocus();
    void startListensOnEveryInterface_data();
    void startListensOnEveryInterface();
    void startRefused_data();
    void startRefused();
    void portInUse();
    void logKeepsEverySession();
    void logLinesCanBeCopied();
    void logDrawsTheColumnsInView();
    void rosterFollowsArrivalsAndByes();
    void rosterModel_data();
    void rosterModel();
    void rosterViewFollowsTheConnections_data();
    void rosterViewFollowsTheConnections();
    void rosterIsAListBox();
    void relay_data();
    void relay();
    void messagesInARowKeepTheirOwnBytes_data();
    void messagesInARowKeepTheirOwnBytes();
    void endWithoutByeIsADeparture_data();
    void endWithoutByeIsADeparture();
    void stopSaysByeToEveryClient();
    void exitCommand_data();
    void exitCommand();
    void readerThatStopsIsDropped();
    void vanishedClientIsDropped_data();
    void vanishedClientIsDropped();
    void oneAddressCannotCrowdOutOthers();
    void settingsCommand_data();
    void settingsCommand();
    void logFloodKeepsItsBound();
    void eventLoopWaitsInTheEngine();

private:
    void openWindow();
    bool start(const QString &ip = QStringLiteral("127.0.0.1"));
    QStringList logLines() const;
    QStringList rows() const;
    void writeServerFile(const QByteArray &content);

    // The working directory during a test, so each test meets its own server.txt or none at all.
    std::unique_ptr<QTemporaryDir> dir;
    QString oldDir;
    // Made before the window and destroyed after it, so boxes opened while the window exists are
    // recorded rather than shown to nobody. Whatever is still in its list when a test ends counts
    // as unexpected.
    std::unique_ptr<BoxRecorder> recorder;
    std::unique_ptr<TfQuilletServer> w;
    PeerGroup peers;
    // The port start() chose last; 0 until a test starts the listener. Peers join through it, and
    // a second start() replaces it.
    quint16 port = 0;
};

void tst_server::init()
{
    // Read before the change of directory, since cleanup() needs the place to return to.
    oldDir = QDir::currentPath();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // server.txt is opened by a relative name, so this has to happen before a window is opened or
    // a file is written.
    QVERIFY(QDir::setCurrent(dir->path()));
    recorder = std::make_unique<BoxRecorder>();
    port = 0;
}

void tst_server::cleanup()
{
    // The list is copied because the recorder is destroyed below. The checks stand at the end for
    // a related reason: a failing QVERIFY returns from the function, and placed earlier it would
    // leave the window, the peers and the directory to the next test. The recorder is null if
    // init() failed before making it.
    const QList<ShownBox> unexpected = recorder ? recorder->boxes : QList<ShownBox>();
    peers.clear();
    w.reset();
    recorder.reset();
    // The process leaves the directory before it is deleted, so the current directory is not one
    // that has been removed.
    QDir::setCurrent(oldDir);
    dir.reset();
    // A window or dialog still visible here was left by the test and could take the focus from the
    // next one. Hidden top-level widgets are accepted.
    for (QWidget *top : QApplication::topLevelWidgets())
        QVERIFY2(!top->isVisible(), qPrintable(top->metaObject()->className() + QStringLiteral(" left open")));
    // A test that expects a box has to take it or clear the list before it returns. The
    // conditional keeps first() off an empty list, as the message may be evaluated even when the
    // check passes.
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.isEmpty() ? QString() : unexpected.first().text));
}

void tst_server::writeServerFile(const QByteArray &content)
{
    // QVERIFY in a helper returns from the helper alone: the test is marked as failed, but its
    // caller goes on. The file is closed as the function returns, so the content is on disk before
    // the window can look for it.
    QFile f(QStringLiteral("server.txt"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(content), content.size());
}

void tst_server::openWindow()
{
    // Becoming active for the first time is what makes the window read server.txt. A test that
    // needs the file must write it before calling this; the later write in firstActivation() shows
    // that it has no effect afterwards.
    w = std::make_unique<TfQuilletServer>();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
}

// Starts the listener on a free port through the window's own controls.
bool tst_server::start(const QString &ip)
{
    // The button must read "Start" on entry, since the same click stops a running listener and the
    // result would then be false. Both edits are overwritten, so what the first activation put
    // there doesn't matter. The state is read right after the click, without running the event
    // loop, so starting has to be complete within the click.
    port = FreePort();
    w->edServerIP->setText(ip);
    w->edServerPort->setText(QString::number(port));
    QTest::mouseClick(w->btStart, Qt::LeftButton);
    return w->btStart->text() == QLatin1String("Stop") && w->ltcpServer->isListening();
}

QStringList tst_server::logLines() const
{
    // New lines reach the view with a delay. Flushing first lets a test compare the log at once
    // instead of waiting for it.
    w->FlushLog();
    const QString text = w->edServerLog->toPlainText();
    // Splitting an empty text gives one empty string, which would make an empty log look like a
    // log of one line.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QStringList tst_server::rows() const
{
    return ListRows(w->lbClients);
}

void tst_server::firstActivation_data()
{
    // Whether the file exists is a column of its own because a missing file and an empty one
    // differ: without a file the port edit shows 5600, with an empty file it shows 0.
    QTest::addColumn<bool>("hasFile");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("edits"); // IP, port
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QString>("box");

    QTest::newRow("no file: default port, focus on IP")
        << false << QByteArray() << QStringList{"", "5600"} << "edServerIP" << QString();
    QTest::newRow("IP and port: focus on Start") << true << QByteArray("ip=10.0.0.5\r\nport=5601\r\n")
                                                 << QStringList{"10.0.0.5", "5601"} << "btStart" << QString();
    QTest::newRow("IP without port: focus on port")
        << true << QByteArray("ip=10.0.0.5\r\n") << QStringList{"10.0.0.5", "0"} << "edServerPort" << QString();
    QTest::newRow("empty file: focus on IP")
        << true << QByteArray("") << QStringList{"", "0"} << "edServerIP" << QString();
    // The bad port keeps the good IP out of its edit as well, so both stay empty. The empty focus
    // column means that the focus isn't checked for this row.
    QTest::newRow("port not an integer: reported, edits left empty")
        << true << QByteArray("ip=10.0.0.5\r\nport=abc\r\n") << QStringList{"", ""} << QString()
        << "\"abc\" is an invalid integer";
}

void tst_server::firstActivation()
{
    QFETCH(bool, hasFile);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, edits);
    QFETCH(QString, focus);
    QFETCH(QString, box);
    const QString ip = edits.at(0);
    // This text hides the member of the same name, which stays 0 here because the listener is not
    // started.
    const QString port = edits.at(1);

    if (hasFile)
        writeServerFile(file);
    openWindow();

    QCOMPARE(w->edServerIP->text(), ip);
    QCOMPARE(w->edServerPort->text(), port);
    if (!focus.isEmpty())
    {
        // With no focused widget the next line would dereference null; this turns that case into
        // an ordinary failure.
        QVERIFY(QApplication::focusWidget());
        QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    }
    const QStringList expectedBoxes = box.isEmpty() ? QStringList() : QStringList{box};
    QStringList shown;
    for (const ShownBox &b : recorder->boxes)
    {
        QCOMPARE(b.kind, BoxKind::Error);
        shown.append(b.text);
    }
    QCOMPARE(shown, expectedBoxes);

    // Later activations neither read the file again nor repeat a report.
    writeServerFile("ip=10.9.9.9\r\nport=7777\r\n");
    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QCOMPARE(w->edServerIP->text(), ip);
    QCOMPARE(w->edServerPort->text(), port);
    QCOMPARE(recorder->boxes.size(), expectedBoxes.size());
    // The expected box has been checked and is removed here, since cleanup() fails on boxes still
    // in the list.
    recorder->boxes.clear();
}

void tst_server::tabOrder()
{
    openWindow();
    QCOMPARE(QApplication::focusWidget(), w->edServerIP);
    // With no server.txt the focus starts on the IP edit. Four Tabs then visit the port, the
    // button and the roster and come back to the IP, which shows that the ring closes without the
    // log in it.
    const QList<QWidget *> expected{w->edServerPort, w->btStart, w->lbClients, w->edServerIP};
    for (QWidget *next : expected)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
}

// Tab passes the log by; F6 reaches it from every control and goes back, as
// Escape does.
void tst_server::keysReachTheLogAndBack()
{
    openWindow();
    CheckPaneKeys(w->edServerLog, {w->edServerIP, w->edServerPort, w->btStart, w->lbClients});
}

void tst_server::altShowsTheMenuBarFocus()
{
    openWindow();
    CheckAltShowsMenuFocus(w->mMenu, w->edServerIP);
}

void tst_server::startListensOnEveryInterface_data()
{
    // The typed IP takes no part in listening: it only appears in the log line. That is why
    // another host's address, and even "abc", start the listener.
    QTest::addColumn<QString>("ip");
    QTest::newRow("loopback address") << "127.0.0.1";
    QTest::newRow("address of another host") << "10.0.0.1";
    QTest::newRow("text that is no address") << "abc";
}

void tst_server::startListensOnEveryInterface()
{
    QFETCH(QString, ip);
    openWindow();
    QVERIFY(start(ip));

    QCOMPARE(w->shServerStatus->brushColor(), clLime);
    QCOMPARE(logLines(), QStringList{"Quillet Server started at IP=" + ip + ", port=" + QString::number(port)});
    // 127.0.0.2 is reachable only if the listener is on every interface.
    RawPeer peer(QStringLiteral("127.0.1.1"));
    QVERIFY(peer.connectTo(port, QHostAddress(QStringLiteral("127.0.0.2"))));
    QVERIFY(peer.waitForReceived("list 127.0.1.1"));
}

void tst_server::startRefused_data()
{
    QTest::addColumn<QStringList>("edits"); // IP, port
    // The value iServerPort must hold after the refused start. It shows whether the typed text was
    // converted: "0" replaces the 5600 from the first activation, while "abc" leaves it alone.
    QTest::addColumn<quint16>("heldPort");
    QTest::addColumn<QString>("box");

    // The first activation left 5600 in iServerPort; a failed conversion keeps it.
    QTest::newRow("empty IP") << QStringList{"", "5600"} << quint16(5600) << QString();
    QTest::newRow("port 0") << QStringList{"127.0.0.1", "0"} << quint16(0) << QString();
    // 65536 is 2 to the power 16, so its low 16 bits are all zero and the port becomes 0. It is
    // then refused like a typed 0, without a box.
    QTest::newRow("port 65536 wraps to 0") << QStringList{"127.0.0.1", "65536"} << quint16(0) << QString();
    QTest::newRow("port not an integer") << QStringList{"127.0.0.1", "abc"} << quint16(5600)
                                         << "\"abc\" is an invalid integer";
    QTest::newRow("port with a trailing blank")
        << QStringList{"127.0.0.1", "5600 "} << quint16(5600) << "\"5600 \" is an invalid integer";
    QTest::newRow("empty port") << QStringList{"127.0.0.1", ""} << quint16(5600) << "\"\" is an invalid integer";
    // The port is converted even though the IP is empty, so the message is about the port. An
    // empty IP by itself is refused in silence, as the first row shows.
    QTest::newRow("empty IP, port not an integer")
        << QStringList{"", "abc"} << quint16(5600) << "\"abc\" is an invalid integer";
}

void tst_server::startRefused()
{
    QFETCH(QStringList, edits);
    QFETCH(quint16, heldPort);
    QFETCH(QString, box);
    const QString ip = edits.at(0);
    const QString portText = edits.at(1);

    openWindow();
    w->edServerIP->setText(ip);
    w->edServerPort->setText(portText);
    QTest::mouseClick(w->btStart, Qt::LeftButton);

    // The texts are compared as a whole list, so a second box would fail the row just as a missing
    // one would.
    QStringList shown;
    for (const ShownBox &b : recorder->boxes)
        shown.append(b.text);
    QCOMPARE(shown, box.isEmpty() ? QStringList() : QStringList{box});
    recorder->boxes.clear();
    QVERIFY(!w->ltcpServer->isListening());
    QVERIFY(!w->bServerRunning);
    QCOMPARE(w->btStart->text(), QStringLiteral("Start"));
    QCOMPARE(w->shServerStatus->brushColor(), clRed);
    QCOMPARE(logLines(), QStringList());
    QCOMPARE(w->sServerIP, ip);
    QCOMPARE(w->iServerPort, heldPort);
}

void tst_server::portInUse()
{
    QTcpServer holder;
    // Port 0 lets the system pick a free one. The holder lives to the end of the test and listens
    // on every IPv4 address, so the window's own listener on that port must collide with it.
    QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
    openWindow();
    w->edServerIP->setText(QStringLiteral("127.0.0.1"));
    w->edServerPort->setText(QString::number(holder.serverPort()));
    QTest::mouseClick(w->btStart, Qt::LeftButton);

    QCOMPARE(recorder->boxes.size(), 1);
    // Taking the box out of the list, not just reading it, keeps cleanup() from reporting it as
    // unexpected.
    const ShownBox box = recorder->boxes.takeFirst();
    QCOMPARE(box.kind, BoxKind::Error);
    QCOMPARE(box.caption, QStringLiteral("Network error"));
    // The window's prefix, the reason, and the address and port that are taken.
    QCOMPARE(box.text, QStringLiteral("QuilletServer returned the error message: The bound address is already in use "
                                      "(0.0.0.0 port %1)")
                           .arg(holder.serverPort()));
    QVERIFY(!w->bServerRunning);
    QCOMPARE(w->btStart->text(), QStringLiteral("Start"));
    QCOMPARE(w->shServerStatus->brushColor(), clRed);
    QCOMPARE(logLines(), QStringList());
}

void tst_server::logKeepsEverySession()
{
    openWindow();
    QVERIFY(start());
    // The second start() overwrites the member with another port, and the expected log names both.
    const quint16 firstPort = port;
    JOIN(peers, port, peer, "127.0.1.1");
    QVERIFY(peer->send("msg 127.0.1.1 hi"));
    QVERIFY(peer->waitForReceived("msg 127.0.1.1 hi"));
    QVERIFY(peer->send("bye"));
    // The server's close is awaited before the click that stops it. Otherwise the stop could come
    // before the bye is handled, and the order of "disconnected" and "stopped" would depend on
    // timing.
    QVERIFY(peer->waitForClosedByPeer());
    QTest::mouseClick(w->btStart, Qt::LeftButton);
    QCOMPARE(w->btStart->text(), QStringLiteral("Start"));
    QVERIFY(start());

    const QStringList expected{
        "Quillet Server started at IP=127.0.0.1, port=" + QString::number(firstPort),
        "Quillet client with IP=127.0.1.1 connected",
        "Relayed message from 127.0.1.1 to 127.0.1.1",
        "Quillet client with IP=127.0.1.1 disconnected",
        "Quillet Server stopped",
        "Quillet Server started at IP=127.0.0.1, port=" + QString::number(port),
    };
    QCOMPARE(logLines(), expected);
}

void tst_server::rosterFollowsArrivalsAndByes()
{
    openWindow();
    QVERIFY(start());

    JOIN(peers, port, a, "127.0.1.1");
    QCOMPARE(peers.lastList(), QByteArray("list 127.0.1.1"));
    JOIN(peers, port, b, "127.0.1.2");
    QCOMPARE(peers.lastList(), QByteArray("list 127.0.1.2 127.0.1.1"));
    JOIN(peers, port, c, "127.0.1.2");
    QCOMPARE(peers.lastList(), QByteArray("list 127.0.1.2 127.0.1.2 127.0.1.1"));
    QCOMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.2", "127.0.1.1"}));

    // The leaving connection gets no roster; the other one at its address stays.
    QVERIFY(b->send("bye"));
    QVERIFY(b->waitForClosedByPeer());
    QCOMPARE(b->received(), QByteArray());
    QVERIFY(a->waitForReceived("list 127.0.1.2 127.0.1.1"));
    QVERIFY(c->waitForReceived("list 127.0.1.2 127.0.1.1"));
    QCOMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.1"}));
    QCOMPARE(logLines().last(), QStringLiteral("Quillet client with IP=127.0.1.2 disconnected"));

    // The rosters received so far are taken away, so the wait below compares the next roster
    // alone.
    a->takeReceived();
    c->takeReceived();
    QVERIFY(a->send("bye"));
    QVERIFY(a->waitForClosedByPeer());
    QVERIFY(c->waitForReceived("list 127.0.1.2"));
    QCOMPARE(rows(), QStringList({"127.0.1.2"}));

    QVERIFY(c->send("bye"));
    QVERIFY(c->waitForClosedByPeer());
    // No client is left whose new roster would tell that the server is done with the bye, so the
    // rows are polled.
    QTRY_COMPARE(rows(), QStringList());
    QCOMPARE(w->ltcpServer->connectionCount(), 0);
}

void tst_server::rosterModel_data()
{
    QTest::addColumn<QByteArrayList>("before");
    QTest::addColumn<QByteArrayList>("after"); // empty with clear
    QTest::addColumn<bool>("clear");
    QTest::addColumn<QStringList>("changes");

    // A QByteArray shares its bytes when copied, so the lists before and after refer to the same
    // three buffers. The pointer comparison in rosterModel() depends on that: lists built from
    // fresh literals would fail it with equal text.
    const QByteArray a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3");
    const QStringList insert{"insert 0-0"}, reset{"reset"};
    QTest::newRow("first arrival") << QByteArrayList() << QByteArrayList{a} << false << insert;
    QTest::newRow("arrival on top") << QByteArrayList{b, a} << QByteArrayList{c, b, a} << false << insert;
    // The rows are compared by position, not by whether an address is already shown. Behind the
    // new first row stand b and a, just as before, so this is an insertion although a is now there
    // twice.
    QTest::newRow("arrival of an address shown") << QByteArrayList{b, a} << QByteArrayList{a, b, a} << false << insert;
    QTest::newRow("one more row, at the bottom") << QByteArrayList{b} << QByteArrayList{b, a} << false << reset;
    // One row more is not enough for an insertion; the old rows must follow unchanged. Here c is
    // followed by a and b where b and a stood before, so the model has to reset.
    QTest::newRow("one more row, another below") << QByteArrayList{b, a} << QByteArrayList{c, a, b} << false << reset;
    QTest::newRow("one more row, one gone") << QByteArrayList{b, a} << QByteArrayList{c, b, c} << false << reset;
    QTest::newRow("a row gone") << QByteArrayList{c, b, a} << QByteArrayList{c, a} << false << reset;
    QTest::newRow("as many rows, another") << QByteArrayList{b, a} << QByteArrayList{c, a} << false << reset;
    QTest::newRow("all gone") << QByteArrayList{b, a} << QByteArrayList() << false << reset;
    // The same end as the row before, reached through clear() instead of setRows() with an empty
    // list.
    QTest::newRow("cleared") << QByteArrayList{b, a} << QByteArrayList() << true << reset;
}

// The model alone: the rows it is given, one insertion on top for an
// arrival and one reset for anything else, and rows that share the bytes.
void tst_server::rosterModel()
{
    QFETCH(QByteArrayList, before);
    QFETCH(QByteArrayList, after);
    QFETCH(bool, clear);
    QFETCH(QStringList, changes);

    RosterModel model;
    // The tester follows the model from its empty state on and fails the test if its signals and
    // its contents disagree, so it also covers the first filling. The recorder is made after that
    // filling and holds the one change under test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setRows(before);
    ModelChanges seen(&model);
    if (clear)
        model.clear();
    else
        model.setRows(after);

    QCOMPARE(seen.seen, changes);
    // The sizes are compared first, so after.at(row) stays within range in the loop.
    QCOMPARE(model.rowCount(), after.size());
    for (int row = 0; row < model.rowCount(); ++row)
    {
        QCOMPARE(model.index(row).data().toString(), QString::fromLatin1(after.at(row)));
        // Equal addresses of the first byte mean shared storage; equal text alone would also pass
        // for a copy. Both sides are read through const access, which doesn't detach the arrays.
        QVERIFY2(model.rows().at(row).constData() == after.at(row).constData(), "a row copies the address");
    }
}

void tst_server::rosterViewFollowsTheConnections_data()
{
    // A step that isn't a join or a bye is taken as a stop. Only the change made by the last step
    // is compared, so the steps before it just set the scene.
    QTest::addColumn<QStringList>("steps"); // "join ADDRESS", "bye ADDRESS" (its latest peer), "stop"
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("lastChange");

    const QStringList insert{"insert 0-0"}, reset{"reset"};
    QTest::newRow("arrival on top of the rows shown")
        << QStringList{"join 127.0.1.1", "join 127.0.1.2", "join 127.0.1.3"}
        << QStringList{"127.0.1.3", "127.0.1.2", "127.0.1.1"} << insert;
    QTest::newRow("equal rows for equal addresses") << QStringList{"join 127.0.1.1", "join 127.0.1.2", "join 127.0.1.1"}
                                                    << QStringList{"127.0.1.1", "127.0.1.2", "127.0.1.1"} << insert;
    QTest::newRow("a bye rebuilds") << QStringList{"join 127.0.1.1", "join 127.0.1.2", "join 127.0.1.3",
                                                   "bye 127.0.1.2"}
                                    << QStringList{"127.0.1.3", "127.0.1.1"} << reset;
    QTest::newRow("an arrival after a bye")
        << QStringList{"join 127.0.1.1", "join 127.0.1.2", "bye 127.0.1.1", "join 127.0.1.1"}
        << QStringList{"127.0.1.1", "127.0.1.2"} << insert;
    QTest::newRow("the listener stops") << QStringList{"join 127.0.1.1", "join 127.0.1.2", "stop"} << QStringList()
                                        << reset;
}

// The roster through the real window and real connections: the rows its view
// shows, what the view was told at the last change, and what a screen reader reads.
void tst_server::rosterViewFollowsTheConnections()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, lastChange);

    openWindow();
    QVERIFY(start());
    QAbstractItemModelTester tester(w->lbClients->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    ModelChanges seen(w->lbClients->model());
    // New peers go to the front, so a search from the beginning finds the latest peer at an
    // address when several share it.
    QList<std::pair<QString, RawPeer *>> joined;
    for (const QString &step : steps)
    {
        seen.seen.clear();
        // Everything after the first blank is the address. "stop" has no blank and gives an empty
        // string, which its branch doesn't use.
        const QString address = step.section(QLatin1Char(' '), 1);
        if (step.startsWith(QLatin1String("join")))
        {
            RawPeer *peer = peers.join(address, port);
            QVERIFY2(peer, qPrintable(peers.failure()));
            joined.prepend({address, peer});
        }
        else if (step.startsWith(QLatin1String("bye")))
        {
            const auto leaving =
                std::find_if(joined.begin(), joined.end(), [&](const auto &p) { return p.first == address; });
            QVERIFY(leaving != joined.end());
            RawPeer *peer = leaving->second;
            joined.erase(leaving);
            QVERIFY(peer->send("bye"));
            QVERIFY(peer->waitForClosedByPeer());
            // The others' new roster, forgotten as a join forgets it.
            for (const auto &other : joined)
            {
                // The waiting also keeps the steps apart: once the others have the new roster, the
                // server has handled the bye before the next join or stop begins.
                QVERIFY(other.second->waitFor([](const QByteArray &got) { return got.startsWith("list"); }));
                other.second->takeReceived();
            }
        }
        else
        {
            QTest::mouseClick(w->btStart, Qt::LeftButton);
            QCOMPARE(w->btStart->text(), QStringLiteral("Start"));
        }
    }
    QCOMPARE(seen.seen, lastChange);
    QCOMPARE(ListRows(w->lbClients), rows);
    QCOMPARE(AccessibleRows(w->lbClients), rows);
    // A row holds no bytes of its own: it shares its connection's address.
    QList<const char *> held;
    // The cursor belongs to the server component and may stand anywhere, so a walk starts with a
    // reset, and each successful step moves on to one connection. The pointers stay valid because
    // the connections live on. After a stop there are neither connections nor rows, and both loops
    // do nothing.
    w->ltcpServer->resetCursor();
    while (w->ltcpServer->stepCursor())
        held << w->ltcpServer->cursor()->peerAddressBytes().constData();
    for (const QByteArray &row : w->m_roster->rows())
        QVERIFY2(held.contains(row.constData()), "a row copies its address");
}

// The server's roster is a list box like the client's: the keyboard reaches
// its rows, one at a time, and a row the user chose stays chosen while
// others arrive above it.
void tst_server::rosterIsAListBox()
{
    openWindow();
    QVERIFY(start());
    JOIN(peers, port, a, "127.0.1.1");
    JOIN(peers, port, b, "127.0.1.2");
    Q_UNUSED(a);
    Q_UNUSED(b);
    QCOMPARE(w->lbClients->objectName(), QStringLiteral("lbClients"));
    // With uniform sizes the view measures one row and assumes the rest are alike, so the cost of
    // layout doesn't grow with the text of each row.
    QVERIFY(w->lbClients->uniformItemSizes());

    w->lbClients->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), w->lbClients);
    const auto selected = [&]
    {
        QStringList out;
        for (const QModelIndex &index : w->lbClients->selectionModel()->selectedIndexes())
            out << index.data().toString();
        return out;
    };
    QTest::keyClick(w->lbClients, Qt::Key_Down);
    // With two rows the second key press ends on row 1, whether the first one entered the list at
    // row 0 or already moved down from it.
    QTest::keyClick(w->lbClients, Qt::Key_Down);
    QCOMPARE(w->lbClients->currentIndex().row(), 1);
    QCOMPARE(selected(), QStringList{"127.0.1.1"});
    // Shift with an arrow key would extend the selection and Ctrl+A would take in all rows if the
    // list allowed more than one. The single address in both results shows that it holds one row
    // at a time.
    QTest::keyClick(w->lbClients, Qt::Key_Up, Qt::ShiftModifier);
    QCOMPARE(selected(), QStringList{"127.0.1.2"});
    QTest::keyClick(w->lbClients, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(selected(), QStringList{"127.0.1.2"});

    JOIN(peers, port, c, "127.0.1.3");
    Q_UNUSED(c);
    QCOMPARE(ListRows(w->lbClients), (QStringList{"127.0.1.3", "127.0.1.2", "127.0.1.1"}));
    // The chosen row was row 0 and is row 1 after the arrival. This works because an arrival is
    // reported as an insertion, which moves the selection with its row; a reset would have cleared
    // it.
    QCOMPARE(selected(), QStringList{"127.0.1.2"});
    QCOMPARE(w->lbClients->currentIndex().row(), 1);
}

void tst_server::relay_data()
{
    QTest::addColumn<int>("sender");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("handled"); // sMessage once the data was handled
    QTest::addColumn<QString>("reached");    // one flag per peer: 127.0.1.1, 127.0.1.2, 127.0.1.2
    QTest::addColumn<QStringList>("log");

    const QString from1 = QStringLiteral("Relayed message from 127.0.1.1 to ");
    QTest::newRow("both connections at the target")
        << 0 << QByteArray("msg 127.0.1.2 hello there") << QByteArray("msg 127.0.1.1 hello there") << "011"
        << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("own address: the sender gets it back")
        << 1 << QByteArray("msg 127.0.1.2 me") << QByteArray("msg 127.0.1.2 me") << "011"
        << QStringList{"Relayed message from 127.0.1.2 to 127.0.1.2"};
    QTest::newRow("all, the sender included")
        << 0 << QByteArray("msg all hi") << QByteArray("msg 127.0.1.1 hi") << "111" << QStringList{from1 + "all"};
    QTest::newRow("All in capitals reaches nobody")
        << 0 << QByteArray("msg All hi") << QByteArray("msg 127.0.1.1 hi") << "000" << QStringList{from1 + "All"};
    QTest::newRow("target nobody has, still logged")
        << 0 << QByteArray("msg 127.0.1.9 hi") << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + "127.0.1.9"};
    QTest::newRow("no space after the target: empty target")
        << 0 << QByteArray("msg 127.0.1.2") << QByteArray("msg 127.0.1.1 127.0.1.2") << "000" << QStringList{from1};
    QTest::newRow("two spaces after msg: empty target")
        << 0 << QByteArray("msg  127.0.1.2 hi") << QByteArray("msg 127.0.1.1 127.0.1.2 hi") << "000"
        << QStringList{from1};
    QTest::newRow("empty text") << 0 << QByteArray("msg 127.0.1.2 ") << QByteArray("msg 127.0.1.1 ") << "011"
                                << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("spaces in the text kept")
        << 0 << QByteArray("msg 127.0.1.2 a  b ") << QByteArray("msg 127.0.1.1 a  b ") << "011"
        << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("fourth byte dropped unseen") << 0 << QByteArray("msgX127.0.1.2 hi") << QByteArray("msg 127.0.1.1 hi")
                                                << "011" << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("glued bye is part of the text")
        << 0 << QByteArray("msg 127.0.1.2 hibye") << QByteArray("msg 127.0.1.1 hibye") << "011"
        << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("invalid UTF-8 byte for byte")
        << 0 << QByteArray("msg 127.0.1.2 \xff\xfe\xc3(\x80") << QByteArray("msg 127.0.1.1 \xff\xfe\xc3(\x80") << "011"
        << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("markup byte for byte")
        << 0 << QByteArray("msg 127.0.1.2 <b>x</b>") << QByteArray("msg 127.0.1.1 <b>x</b>") << "011"
        << QStringList{from1 + "127.0.1.2"};
    QTest::newRow("markup target logged as plain text")
        << 0 << QByteArray("msg <b>x</b> hi") << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + "<b>x</b>"};
    // A peer's line breaks never make log lines of their own: one relay, one line.
    QTest::newRow("line break in the target: one log line")
        << 0 << QByteArray("msg 127.0.1.9\r\nx hi") << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + "127.0.1.9\\r\\nx"};
    QTest::newRow("line breaks of every kind in the target")
        << 0 << QByteArray("msg a\n\rb\r\rc\r\n hi") << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + "a\\n\\rb\\r\\rc\\r\\n"};
    // An address fits on the stack; a longer target is held apart, logged alike.
    QTest::newRow("target of 16 bytes") << 0 << QByteArray("msg 127.0.1.2.345678 hi") << QByteArray("msg 127.0.1.1 hi")
                                        << "000" << QStringList{from1 + "127.0.1.2.345678"};
    QTest::newRow("target of 17 bytes") << 0 << QByteArray("msg 127.0.1.2.3456789 hi") << QByteArray("msg 127.0.1.1 hi")
                                        << "000" << QStringList{from1 + "127.0.1.2.3456789"};
    // A long target is cut after 256 bytes, at a character's start, its length noted.
    QTest::newRow("target of 256 bytes kept whole")
        << 0 << "msg " + QByteArray(256, 'a') + " hi" << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + QString(256, 'a')};
    QTest::newRow("long target cut") << 0 << "msg " + QByteArray(3000, 'a') + " hi" << QByteArray("msg 127.0.1.1 hi")
                                     << "000"
                                     << QStringList{from1 + QString(256, 'a') +
                                                    QString::fromUtf8("\u2026 (3000 bytes)")};
    QTest::newRow("long target cut before a character, not in it")
        << 0 << "msg " + QByteArray(255, 'a') + "\xc3\xa9" + QByteArray(100, '\n') + " hi"
        << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + QString(255, 'a') + QString::fromUtf8("\u2026 (357 bytes)")};
    QTest::newRow("invalid UTF-8 and a NUL in the target logged decoded")
        << 0 << QByteArray("msg \xff\xc3(\0x hi", 12) << QByteArray("msg 127.0.1.1 hi") << "000"
        << QStringList{from1 + QString::fromUtf8("\xff\xc3(\0x", 5)};
    QTest::newRow("bye with a blank ignored")
        << 0 << QByteArray("bye ") << QByteArray("bye ") << "000" << QStringList();
    QTest::newRow("Bye ignored") << 0 << QByteArray("Bye") << QByteArray("Bye") << "000" << QStringList();
    QTest::newRow("byebye ignored") << 0 << QByteArray("byebye") << QByteArray("byebye") << "000" << QStringList();
    QTest::newRow("list from a client ignored")
        << 0 << QByteArray("list 127.0.1.1") << QByteArray("list 127.0.1.1") << "000" << QStringList();
    QTest::newRow("MSG ignored") << 0 << QByteArray("MSG 127.0.1.2 hi") << QByteArray("MSG 127.0.1.2 hi") << "000"
                                 << QStringList();
}

void tst_server::relay()
{
    QFETCH(int, sender);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, handled);
    QFETCH(QString, reached);
    QFETCH(QStringList, log);

    openWindow();
    QVERIFY(start());
    JOIN(peers, port, p1, "127.0.1.1");
    JOIN(peers, port, p2, "127.0.1.2");
    JOIN(peers, port, p3, "127.0.1.2");
    // The order matters: the sender column and the characters of the reached column are indexes
    // into this list.
    const QList<RawPeer *> all{p1, p2, p3};
    // The start and the three arrivals have written their lines by now; the comparison below
    // begins after them.
    const int logBefore = int(logLines().size());

    QVERIFY(all[sender]->send(data));
    // The data must be seen as handled before the marker is sent. The marker is a message too and
    // would overwrite sMessage, and this wait could then miss the value.
    QTRY_COMPARE(w->sMessage, handled);
    QCOMPARE(w->sSender, all[sender]->sourceAddress().toUtf8());

    // A marker sent once the data was handled: what each peer got before it is the relay.
    const QByteArray marker("msg 127.0.1.1 marker");
    QVERIFY(p1->send("msg all marker"));
    for (int i = 0; i < all.size(); ++i)
    {
        QVERIFY2(all[i]->waitFor([&](const QByteArray &got) { return got.endsWith(marker); }),
                 qPrintable(all[i]->received()));
        const QByteArray expected = reached.at(i) == QLatin1Char('1') ? handled : QByteArray();
        // With the marker cut off, a peer that was reached has exactly the handled message left,
        // and one that wasn't has nothing. A second copy or a stray roster would show here.
        QCOMPARE(all[i]->received().chopped(marker.size()), expected);
    }
    // The marker leaves a log line of its own, to "all", behind the lines the row expects.
    QCOMPARE(logLines().mid(logBefore), log + QStringList{"Relayed message from 127.0.1.1 to all"});
    QCOMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.2", "127.0.1.1"}));
}

// Each message is read into the buffer of one read before: the relay of
// each, one after another, carries its own bytes and no byte of an earlier one.
void tst_server::messagesInARowKeepTheirOwnBytes_data()
{
    QTest::addColumn<QList<QByteArray>>("sent"); // by 127.0.1.1, each once the one before was relayed
    QTest::addColumn<QList<QByteArray>>("got");  // by 127.0.1.2, for each

    const QByteArray to2("msg 127.0.1.2 ");
    const QByteArray from1("msg 127.0.1.1 ");
    const QByteArray longText(300, 'x');
    QTest::newRow("longer, then shorter and shorter")
        << QList<QByteArray>{to2 + longText, to2 + "abcdef", to2 + "ab", to2 + longText, to2 + "z"}
        << QList<QByteArray>{from1 + longText, from1 + "abcdef", from1 + "ab", from1 + longText, from1 + "z"};
    QTest::newRow("shorter, then longer")
        << QList<QByteArray>{to2 + "a", to2 + "bc", to2 + longText, to2 + "d"}
        << QList<QByteArray>{from1 + "a", from1 + "bc", from1 + longText, from1 + "d"};
    QTest::newRow("same length, other bytes")
        << QList<QByteArray>{to2 + "one", to2 + "two", to2 + "six", to2 + "ten"}
        << QList<QByteArray>{from1 + "one", from1 + "two", from1 + "six", from1 + "ten"};
    // The sender's address is longer than "all": the head grows in the buffer.
    QTest::newRow("a head that grows, then a target that shrinks")
        << QList<QByteArray>{"msg all " + longText, "msg all a", to2 + "b", "msg all c"}
        << QList<QByteArray>{from1 + longText, from1 + "a", from1 + "b", from1 + "c"};
}

void tst_server::messagesInARowKeepTheirOwnBytes()
{
    QFETCH(QList<QByteArray>, sent);
    QFETCH(QList<QByteArray>, got);

    openWindow();
    QVERIFY(start());
    JOIN(peers, port, p1, "127.0.1.1");
    JOIN(peers, port, p2, "127.0.1.2");
    p2->takeReceived();
    for (int i = 0; i < sent.size(); ++i)
    {
        QVERIFY(p1->send(sent[i]));
        QVERIFY2(p2->waitFor([&](const QByteArray &bytes) { return bytes.size() >= got[i].size(); }),
                 qPrintable(QString::number(i) + QLatin1Char(' ') + p2->received()));
        QCOMPARE(p2->takeReceived(), got[i]);
    }
}

void tst_server::endWithoutByeIsADeparture_data()
{
    QTest::addColumn<QByteArray>("last"); // what the leaving client sends right before it goes
    QTest::addColumn<bool>("reset");      // RST rather than FIN
    QTest::addColumn<QStringList>("log"); // the lines its going adds
    const QString left = QStringLiteral("Quillet client with IP=127.0.1.2 disconnected without bye");
    const QString relayed = QStringLiteral("Relayed message from 127.0.1.2 to 127.0.1.1");
    // The program ended or crashed: the kernel closes its socket.
    QTest::newRow("close") << QByteArray() << false << QStringList{left};
    QTest::newRow("reset") << QByteArray() << true << QStringList{left};
    // What came with the close is served first.
    QTest::newRow("message, then close") << QByteArray("msg 127.0.1.1 last words") << false
                                         << QStringList{relayed, left};
    QTest::newRow("message, then reset") << QByteArray("msg 127.0.1.1 last words") << true
                                         << QStringList{relayed, left};
    // Its "bye" said it already: one departure.
    QTest::newRow("bye, then close") << QByteArray("bye") << false
                                     << QStringList{"Quillet client with IP=127.0.1.2 disconnected"};
}

// A client whose connection ends without "bye" leaves at once, as one that
// said it: one log line and the new roster to everyone. Its address stays for
// the other connection from it, one row per connection.
void tst_server::endWithoutByeIsADeparture()
{
    QFETCH(QByteArray, last);
    QFETCH(bool, reset);
    QFETCH(QStringList, log);
    openWindow();
    QVERIFY(start());
    JOIN(peers, port, a, "127.0.1.1");
    JOIN(peers, port, b, "127.0.1.2");
    JOIN(peers, port, c, "127.0.1.2");
    QCOMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.2", "127.0.1.1"}));
    const QStringList logBefore = logLines();

    // Handed to the kernel, then the close right behind it.
    if (!last.isEmpty())
        QVERIFY(b->send(last));
    b->close(reset);

    const QByteArray roster("list 127.0.1.2 127.0.1.1");
    const QByteArray toA = last.startsWith("msg") ? "msg 127.0.1.2 last words" + roster : roster;
    QVERIFY2(a->waitForReceived(toA), a->received().constData());
    QVERIFY2(c->waitForReceived(roster), c->received().constData());
    QCOMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.1"}));
    QCOMPARE(logLines(), logBefore + log);
    QCOMPARE(w->ltcpServer->connectionCount(), 2);
    QVERIFY(recorder->boxes.isEmpty());

    // The one left at that address goes on talking.
    QVERIFY(c->send("msg 127.0.1.1 still here"));
    QVERIFY(a->waitFor([](const QByteArray &got) { return got.endsWith("msg 127.0.1.2 still here"); }));
}

void tst_server::stopSaysByeToEveryClient()
{
    openWindow();
    QVERIFY(start());
    JOIN(peers, port, a, "127.0.1.1");
    JOIN(peers, port, b, "127.0.1.2");
    JOIN(peers, port, c, "127.0.1.2");

    QTest::mouseClick(w->btStart, Qt::LeftButton);

    for (RawPeer *p : {a, b, c})
    {
        QVERIFY(p->waitForClosedByPeer());
        // The comparison is with all that arrived since joining, so each client gets the bye
        // exactly once and no roster while the others are being closed. The two connections at one
        // address each get their own.
        QCOMPARE(p->received(), QByteArray("bye"));
    }
    QCOMPARE(rows(), QStringList());
    QCOMPARE(logLines().last(), QStringLiteral("Quillet Server stopped"));
    QCOMPARE(w->btStart->text(), QStringLiteral("Start"));
    QCOMPARE(w->shServerStatus->brushColor(), clRed);
    QVERIFY(!w->bServerRunning);
    QCOMPARE(w->ltcpServer->connectionCount(), 0);
    // A new peer shows that the port itself is closed; the button and the circle only tell what
    // the window believes.
    RawPeer late(QStringLiteral("127.0.1.4"));
    QVERIFY(!late.connectTo(port));
}

void tst_server::exitCommand_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("byKeys"); // Enter on Start, Ctrl+Q to leave
    QTest::newRow("running with a client") << true << false;
    QTest::newRow("stopped") << false << false;
    QTest::newRow("running with a client, by keys") << true << true;
    QTest::newRow("stopped, by keys") << false << true;
}

void tst_server::exitCommand()
{
    QFETCH(bool, running);
    QFETCH(bool, byKeys);
    openWindow();
    RawPeer *peer = nullptr;
    if (running && byKeys)
    {
        // The same steps as start(), but the button is pressed through the keyboard, which needs
        // the focus set first.
        port = FreePort();
        w->edServerIP->setText(QStringLiteral("127.0.0.1"));
        w->edServerPort->setText(QString::number(port));
        w->btStart->setFocus();
        QTest::keyClick(w->btStart, Qt::Key_Return);
        QCOMPARE(w->btStart->text(), QStringLiteral("Stop"));
    }
    else if (running)
    {
        QVERIFY(start());
    }
    if (running)
    {
        peer = peers.join(QStringLiteral("127.0.1.1"), port);
        QVERIFY2(peer, qPrintable(peers.failure()));
    }
    const QStringList logBefore = logLines();

    // The shortcut is sent to the button, not to the menu, so it has to work from a control that
    // has the focus.
    if (byKeys)
        QTest::keyClick(w->btStart, Qt::Key_Q, Qt::ControlModifier);
    else
        w->mServerExit->trigger();

    QTRY_VERIFY(!w->isVisible());
    // Leaving says bye to the client but writes no log line, unlike a stop by the button. The
    // hidden window still exists, so its log can be read.
    QCOMPARE(logLines(), logBefore);
    if (peer)
    {
        QVERIFY(peer->waitForClosedByPeer());
        QCOMPARE(peer->received(), QByteArray("bye"));
    }
}

// A client that stops reading loses its own connection; the others are
// served all along, and no box holds the server up.
void tst_server::readerThatStopsIsDropped()
{
    openWindow();
    QVERIFY(start());
    JOIN(peers, port, sender, "127.0.1.1");
    JOIN(peers, port, other, "127.0.1.2");

    // Qt keeps one byte for it, then the kernel's buffers fill and the
    // server's pending output for it reaches its bound.
    QTcpSocket stuck;
    // Without a limit Qt would go on reading from the kernel into its own memory whenever the
    // event loop runs, and the connection would never fill up.
    stuck.setReadBufferSize(1);
    QVERIFY(stuck.bind(QHostAddress(QStringLiteral("127.0.1.3")), 0));
    stuck.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(stuck.waitForConnected(5000));
    QTRY_COMPARE(rows(), QStringList({"127.0.1.3", "127.0.1.2", "127.0.1.1"}));
    QTRY_VERIFY(other->received().endsWith("list 127.0.1.3 127.0.1.2 127.0.1.1"));
    // The rosters are removed so that each round of the loop finds the relayed message at the very
    // start of the buffer.
    other->takeReceived();

    // Large messages to everyone: the stuck client is sent each of them too.
    const QByteArray body(60000, 'x');
    const QByteArray relayed = "msg 127.0.1.1 " + body;
    const QString dropped = QStringLiteral("Quillet client with IP=127.0.1.3 dropped: it is not reading");
    int sent = 0;
    // The loop ends as soon as the drop is logged. The limit of 400 rounds, about 24 million bytes
    // of text, only makes the test fail instead of running on. Each round waits for the other
    // client, so the relay is seen to go on while the stuck client's output piles up.
    for (; sent < 400 && !logLines().contains(dropped); ++sent)
    {
        QVERIFY(sender->send("msg all " + body));
        // The roster may follow the message that dropped the stuck client.
        QVERIFY2(other->waitFor([&](const QByteArray &got) { return got.startsWith(relayed); }),
                 qPrintable(QStringLiteral("message %1 did not reach 127.0.1.2").arg(sent)));
        // One pass of the event loop lets a roster that closely follows the message arrive too.
        // After the message there may be that roster or nothing, so a lost or doubled message is
        // noticed in its own round.
        QTest::qWait(0);
        const QByteArray rest = other->takeReceived().mid(relayed.size());
        QVERIFY2(rest.isEmpty() || rest == "list 127.0.1.2 127.0.1.1", rest.left(80).constData());
    }
    QVERIFY2(logLines().contains(dropped), "the stuck client was never dropped");
    QVERIFY(recorder->boxes.isEmpty());

    // The roster says so, on screen and to the others; they go on talking.
    QTRY_COMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.1"}));
    // The sender belongs to "all" and still has its own large messages in the buffer, so the
    // roster is searched for within it rather than at the start.
    QVERIFY(sender->waitFor([](const QByteArray &got) { return got.contains("list 127.0.1.2 127.0.1.1"); }));
    QVERIFY(other->send("msg 127.0.1.1 still here"));
    QVERIFY(sender->waitFor([](const QByteArray &got) { return got.endsWith("msg 127.0.1.2 still here"); }));
    QCOMPARE(logLines().filter(QStringLiteral("dropped")).size(), 1);
    QCOMPARE(w->ltcpServer->connectionCount(), 2);
    QVERIFY(recorder->boxes.isEmpty());
}

void tst_server::vanishedClientIsDropped_data()
{
    QTest::addColumn<bool>("busy");
    // Nothing waits for it: keep-alive finds it gone.
    QTest::newRow("idle") << false;
    // A message waits for it: the unanswered send times out.
    QTest::newRow("message pending") << true;
}

// A client whose host vanishes (no FIN, no reset: its packets are dropped in
// this private network namespace) leaves with one log line and a new roster;
// no box opens, so the relay goes on for everyone else throughout.
void tst_server::vanishedClientIsDropped()
{
    // The test changes packet filter rules, which must not reach the host's own network. The
    // variable says that the process runs in a namespace of its own.
    if (qEnvironmentVariable("QUILLET_NETNS") != QLatin1String("1"))
        QSKIP("needs a private network namespace: ctest -R tst_server_netns");
    QFETCH(bool, busy);
    openWindow();
    // Short timings: seconds rather than the two minutes a real one takes.
    NetLinkOptions options = w->ltcpServer->linkOptions();
    // An idle connection is probed after 1 second, and 2 probes 1 second apart may go unanswered,
    // which makes about 3 seconds. Unacknowledged data gives up after 2. The options are set
    // before start(), so the connections accepted below have them.
    options.keepAliveIdleSecs = 1;
    options.keepAliveIntervalSecs = 1;
    options.keepAliveCount = 2;
    options.userTimeoutMs = 2000;
    w->ltcpServer->setLinkOptions(options);
    QVERIFY(start());
    JOIN(peers, port, a, "127.0.1.1");
    JOIN(peers, port, b, "127.0.1.2");
    JOIN(peers, port, gone, "127.0.1.5");
    Q_UNUSED(gone);

    // The script goes in through standard input. Closing that channel marks its end, without which
    // the tool would wait for more until the timeout. A tool that is missing, hangs, crashes or
    // reports an error gives false.
    const auto nft = [](const QString &script)
    {
        QProcess p;
        p.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
        p.write(script.toUtf8());
        p.closeWriteChannel();
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    // On loopback the packets of both directions pass the input hook, so the rules for source and
    // destination together cut the peer off completely, and neither side hears of a close.
    QVERIFY(nft(QStringLiteral("table ip vanish {\n chain in {\n type filter hook input priority 0;\n"
                               "  ip saddr 127.0.1.5 drop\n  ip daddr 127.0.1.5 drop\n }\n}\n")));
    // The table is deleted on every way out, including a failed check that returns early, so the
    // rows that follow start with a working network.
    const auto reappear = qScopeGuard([&] { nft(QStringLiteral("delete table ip vanish\n")); });
    if (busy)
        QVERIFY(a->send("msg 127.0.1.5 are you there"));

    const QString dropped = QStringLiteral("Quillet client with IP=127.0.1.5 dropped: ");
    // The wait is far longer than the 2 to 3 seconds the options ask for, to allow for a slow
    // machine. If it fails, the whole log is printed.
    QVERIFY2(WaitUntil([&] { return !logLines().filter(dropped).isEmpty(); }, 20000),
             qPrintable(logLines().join(QLatin1Char('\n'))));
    QCOMPARE(logLines().filter(dropped).size(), 1);
    QVERIFY(recorder->boxes.isEmpty());
    QTRY_COMPARE(rows(), QStringList({"127.0.1.2", "127.0.1.1"}));
    QVERIFY(a->waitFor([](const QByteArray &got) { return got.endsWith("list 127.0.1.2 127.0.1.1"); }));
    QVERIFY(b->waitFor([](const QByteArray &got) { return got.endsWith("list 127.0.1.2 127.0.1.1"); }));
    QCOMPARE(w->ltcpServer->connectionCount(), 2);
    QVERIFY(b->send("msg 127.0.1.1 still here"));
    QVERIFY(a->waitFor([](const QByteArray &got) { return got.endsWith("msg 127.0.1.2 still here"); }));
    QVERIFY(recorder->boxes.isEmpty());
}

// One address holds at most its share of the connections: the rest are
// closed before they count, with one log line for the burst, and another
// address still gets in.
void tst_server::oneAddressCannotCrowdOutOthers()
{
#ifdef Q_OS_WIN
    // A connection budget of 448 while listening (a limit of 448 + 64): a cap
    // of 448 / 4.
    SetConnectionBudget(448);
    const auto restore = qScopeGuard([] { SetConnectionBudget(ConnectionBudget); });
    const int limit = 448 + TcpComponent::DescriptorReserve;
#else
    // A descriptor limit of 512 while listening: a cap of (512 - 64) / 4.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = std::min<rlim_t>(512, saved.rlim_max);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &saved); });
    const int limit = int(lowered.rlim_cur);
#endif
    openWindow();
    QVERIFY(start());
    const int cap = w->ltcpServer->addressCap();
    QCOMPARE(cap, (limit - TcpComponent::DescriptorReserve) / TcpComponent::AddressShare);

    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    const auto open = [&](int n)
    {
        for (int i = 0; i < n; ++i)
        {
            auto s = std::make_unique<QTcpSocket>();
            if (!s->bind(QHostAddress(QStringLiteral("127.0.1.9")), 0))
                return false;
            s->connectToHost(QHostAddress::LocalHost, port);
            if (!s->waitForConnected(5000))
                return false;
            crowd.push_back(std::move(s));
        }
        return true;
    };
    QVERIFY(open(cap + 20));
    const auto held = [&] { return int(rows().count(QStringLiteral("127.0.1.9"))); };
    // The extra ones are reset at once; the others hold.
    QTRY_COMPARE_WITH_TIMEOUT(held(), cap, 20000);
    QTRY_VERIFY(std::count_if(crowd.begin(), crowd.end(),
                              [](const auto &s) { return s->state() != QAbstractSocket::ConnectedState; }) == 20);
    const QString refused =
        QStringLiteral("Quillet client with IP=127.0.1.9 refused: too many connections from that address");
    QCOMPARE(logLines().filter(refused).size(), 1);

    // Another address gets in and is served; so does one more from the crowd
    // once one of its connections has gone.
    RawPeer other(QStringLiteral("127.0.1.2"));
    QVERIFY(other.connectTo(port));
    QVERIFY(other.waitFor([](const QByteArray &got) { return got.startsWith("list 127.0.1.2 127.0.1.9 "); }));
    QCOMPARE(rows().first(), QStringLiteral("127.0.1.2"));
    crowd.erase(std::remove_if(crowd.begin(), crowd.end(),
                               [](const auto &s) { return s->state() != QAbstractSocket::ConnectedState; }),
                crowd.end());
    crowd.back()->abort();
    crowd.pop_back();
    QTRY_COMPARE(w->ltcpServer->connectionCount(), cap);
    QVERIFY(open(1));
    QTRY_COMPARE(held(), cap);
    QTRY_COMPARE(w->ltcpServer->connectionCount(), cap + 1);
    QVERIFY(recorder->boxes.isEmpty());
}

void tst_server::settingsCommand_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("button"); // what ends the showing
    QTest::addColumn<bool>("stored");

    QTest::newRow("save stores and shows") << false << "btSave" << true;
    QTest::newRow("cancel changes nothing") << false << "btCancel" << false;
    QTest::newRow("ignored while listening") << true << QString() << false;
}

void tst_server::settingsCommand()
{
    QFETCH(bool, running);
    QFETCH(QString, button);
    QFETCH(bool, stored);
    TfConfig config;
    openWindow();
    if (running)
        QVERIFY(start());
    // Typed but not started: the dialog shows the window's fields, not its edits.
    w->edServerIP->setText(QStringLiteral("typed.only"));
    const QString ipBefore = w->sServerIP;
    const quint16 portBefore = w->iServerPort;

    bool shown = false;
    bool handled = false;
    QString shownIP, shownPort;
    // Inside the dialog's loop when it opens, else once the command has returned.
    const auto openedOrHandled = [&] { return QApplication::activeModalWidget() == &config || handled; };
    QTimer::singleShot(0, this,
                       [&]
                       {
                           if (!QTest::qWaitFor(openedOrHandled, 2000) ||
                               QApplication::activeModalWidget() != &config || !QTest::qWaitForWindowActive(&config))
                               return;
                           TfConfig *dialog = &config;
                           shown = true;
                           shownIP = dialog->edIP->text();
                           shownPort = dialog->edPort->text();
                           dialog->edIP->setText(QStringLiteral("10.0.0.9"));
                           dialog->edPort->setText(QStringLiteral("6001"));
                           QTest::mouseClick(dialog->findChild<QPushButton *>(button), Qt::LeftButton);
                           if (dialog->isVisible())
                               dialog->close();
                       });
    w->mSettingsConfig->trigger();
    handled = true;
    QTest::qWait(50);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(shown, !button.isEmpty());
    if (shown)
    {
        QCOMPARE(shownIP, ipBefore);
        QCOMPARE(shownPort, QString::number(portBefore));
    }

    QFile file(QStringLiteral("server.txt"));
    QCOMPARE(file.exists(), stored);
    if (stored)
    {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("ip=10.0.0.9\r\nport=6001\r\n"));
        QCOMPARE(w->sServerIP, QStringLiteral("10.0.0.9"));
        QCOMPARE(w->iServerPort, quint16(6001));
        QCOMPARE(w->edServerIP->text(), QStringLiteral("10.0.0.9"));
        QCOMPARE(w->edServerPort->text(), QStringLiteral("6001"));
    }
    else
    {
        QCOMPARE(w->sServerIP, ipBefore);
        QCOMPARE(w->iServerPort, portBefore);
        QCOMPARE(w->edServerIP->text(), QStringLiteral("typed.only"));
    }
    if (running)
        QMetaObject::invokeMethod(w->btStart, "click");
}

void tst_server::logLinesCanBeCopied()
{
    openWindow();
    QVERIFY(start());
    QMetaObject::invokeMethod(w->btStart, "click");
    const QStringList lines = logLines();
    // One start and one stop: two lines, enough for a selection that crosses a line end.
    QCOMPARE(lines.size(), 2);
    w->edServerLog->resize(w->edServerLog->width(), 400);

    // Click before the first line, shift-click past the end of the second, copy.
    QWidget *view = w->edServerLog->viewport();
    const int step = w->edServerLog->fontMetrics().lineSpacing();
    // The text begins 4 pixels from the top. With a line step of 18 the first click is at 13, in
    // the middle of line one, and the second at 31, in the middle of line two.
    QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(1, 4 + step / 2));
    QTest::mouseClick(view, Qt::LeftButton, Qt::ShiftModifier, QPoint(view->width() - 2, 4 + step + step / 2));
    QCOMPARE(w->edServerLog->selectedText(), lines.join(QLatin1Char('\n')));
    // Text left on the clipboard from before would otherwise let the comparison pass even if
    // nothing was copied.
    QApplication::clipboard()->clear();
    QTest::keySequence(w->edServerLog, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), lines.join(QLatin1Char('\n')));
}

// A line is drawn from the columns in view only: scrolled far to the right, a
// very long line shows exactly what a line starting at that column shows.
// A line is drawn from the columns in view only, and the scroll range reaches
// its end: scrolled far to the right, a very long line shows exactly what a
// line starting at that column shows.
void tst_server::logDrawsTheColumnsInView()
{
    QByteArray longLine;
    // This gives 300000 characters in 315000 bytes. The two-byte character makes columns and bytes
    // drift apart: column 150000 begins at byte 157500, so a view that took one for the other
    // would draw the wrong text.
    for (int i = 0; i < 15000; ++i)
        longLine += "0123456789abcdefghi\xc3\xa9"; // 20 characters, one of them 2 bytes
    const QFont font = FixedPitchFont(QStringLiteral("Consolas"), 15);
    const qreal advance = QFontMetricsF(font).horizontalAdvance(QLatin1Char('M'));
    // A column whose left edge falls on a whole pixel, so both views draw it alike.
    int column = 150000;
    while (std::abs(column * advance - std::round(column * advance)) > 1e-6)
        ++column;

    LogView whole;
    LogView part;
    for (LogView *view : {&whole, &part})
    {
        view->setFont(font);
        view->resize(400, 120);
        view->show();
    }
    QVERIFY(QTest::qWaitForWindowExposed(&whole));
    QVERIFY(QTest::qWaitForWindowExposed(&part));
    whole.appendLines(longLine + '\n');
    // The cut is made in the decoded text, where positions are characters, and the rest is encoded
    // again.
    part.appendLines(QString::fromUtf8(longLine).mid(column).toUtf8() + '\n');
    QScrollBar *bar = whole.horizontalScrollBar();
    // At the largest scroll position the right edge of the view has to reach the end of all 300000
    // columns, or the last ones could never be seen.
    QVERIFY(bar->maximum() + whole.viewport()->width() >= int(300000 * advance));
    bar->setValue(int(std::round(column * advance)));
    QCOMPARE(part.horizontalScrollBar()->value(), 0);

    // The left margin may hold a sliver of the column before: compared from the text's edge.
    const auto text = [](LogView &view)
    {
        const QImage image = view.viewport()->grab().toImage();
        return image.copy(4, 0, image.width() - 4, image.height());
    };
    const QImage shown = text(whole);
    QCOMPARE(shown, text(part));
    // And it is text, not an empty view.
    bool inked = false;
    for (int y = 0; y < shown.height() && !inked; ++y)
        for (int x = 0; x < shown.width() && !inked; ++x)
            inked = shown.pixel(x, y) != shown.pixel(0, 0);
    QVERIFY(inked);
}

// A flood of relay lines leaves the log at most 64 MiB of text: the oldest
// lines go, the first line counts them, and the newest line stays.
void tst_server::logFloodKeepsItsBound()
{
    constexpr qsizetype Bound = qsizetype(64) * 1024 * 1024;
    openWindow();
    const int before = w->edServerLog->lineCount();
    // The number stands at the start of the padded part, so each line tells its own place in the
    // flood and the survivors can be identified exactly.
    const auto lineOf = [](qint64 n)
    { return "Relayed message from 127.0.1.1 to " + QByteArray::number(n).leftJustified(200, 'x'); };

    // Half the bound again, through the window's own logging path.
    qint64 logged = 0;
    // A line has 34 + 200 bytes and one for the line break, 235 in all, so about 428000 lines make
    // up the 96 MiB.
    for (qsizetype bytes = 0; bytes < Bound + Bound / 2; ++logged)
    {
        const QByteArray line = lineOf(logged);
        // The line is passed in the pieces the window logs, not ready made. The first three pieces
        // are 21, 9 and 4 bytes long, so the fourth begins at byte 34.
        w->LogBytes({"Relayed message from ", "127.0.1.1", " to ", line.mid(34)});
        bytes += line.size() + 1;
    }
    w->FlushLog();

    const LineStore &log = w->edServerLog->store();
    const int count = log.lineCount();
    qsizetype text = 0;
    for (int i = 0; i < count; ++i)
        text += log.lineBytes(i).size() + 1;
    QVERIFY2(text <= Bound, qPrintable(QStringLiteral("%1 bytes of text held").arg(text)));
    // Trimmed a quarter at a time, not emptied.
    QVERIFY2(text >= Bound / 2, qPrintable(QStringLiteral("%1 bytes of text held").arg(text)));
    // The first line is the count of dropped lines and isn't one of the lines logged. If 10 lines
    // were logged into an empty log and 7 are there now, 6 are real, 4 were dropped, and the
    // oldest one left is number 4.
    const qint64 dropped = before + logged - (count - 1);
    QCOMPARE(log.line(0), QStringLiteral("(%1 earlier lines dropped)").arg(dropped));
    QCOMPARE(log.lineBytes(1), QByteArrayView(lineOf(dropped - before)));
    QCOMPARE(log.lineBytes(count - 1), QByteArrayView(lineOf(logged - 1)));
}

// With the epoll engine under glib's event loop, each wake-up of the window's
// loop is one wait on the engine's own set while nothing else is watched.
// Beside another socket notifier, or without glib, the loop waits its own way
// and every event still comes: the relay's, and the other notifier's.
void tst_server::eventLoopWaitsInTheEngine()
{
#ifdef QUILLET_EPOLL_ENGINE
    const bool single = !qEnvironmentVariableIsSet("QT_NO_GLIB");
#else
    const bool single = false;
#endif
    openWindow();
    QVERIFY(start());
    // Peers on plain descriptors: nothing of theirs is watched by this loop.
    BarePeer a("127.0.1.1");
    BarePeer b("127.0.1.2");
    QVERIFY(a.connectTo(port));
    QVERIFY(a.waitForReceived("list 127.0.1.1"));
    QVERIFY(b.connectTo(port));
    QVERIFY(b.waitForReceived("list 127.0.1.2 127.0.1.1"));
    QVERIFY(a.waitForReceived("list 127.0.1.2 127.0.1.1"));
    const auto relay = [&](int rounds)
    {
        for (int i = 0; i < rounds; ++i)
        {
            const QByteArray n = QByteArray::number(i);
            if (!a.send("msg 127.0.1.2 ping " + n) || !b.waitForReceived("msg 127.0.1.1 ping " + n) ||
                !b.send("msg 127.0.1.1 pong " + n) || !a.waitForReceived("msg 127.0.1.2 pong " + n))
                return false;
        }
        return true;
    };

    NetMainLoopWaits before = MainLoopWaits();
    QVERIFY(relay(20));
    NetMainLoopWaits after = MainLoopWaits();
    QCOMPARE(after.fast > before.fast, single);
    QCOMPARE(after.fallback, before.fallback);

#ifdef Q_OS_UNIX
    // Beside another socket notifier (a socket pair; Windows has none).
    int pair[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const auto closePair = qScopeGuard(
        [&]
        {
            ::close(pair[0]);
            ::close(pair[1]);
        });
    {
        QSocketNotifier other(pair[0], QSocketNotifier::Read);
        int activated = 0;
        connect(&other, &QSocketNotifier::activated, this,
                [&]
                {
                    char c;
                    if (::read(pair[0], &c, 1) == 1)
                        ++activated;
                });
        before = MainLoopWaits();
        QVERIFY(relay(20));
        QCOMPARE(::write(pair[1], "x", 1), ssize_t(1));
        QTRY_COMPARE(activated, 1);
        QVERIFY(relay(5));
        after = MainLoopWaits();
        QCOMPARE(after.fast, before.fast);
        QCOMPARE(after.fallback > before.fallback, single);
    }
#endif

    // Alone again: the single wait is back.
    before = MainLoopWaits();
    QVERIFY(relay(5));
    after = MainLoopWaits();
    QCOMPARE(after.fast > before.fast, single);
}

QTEST_MAIN(tst_server)
// Once arrivals settle and no roster waits for a client any more, the memory
// their rosters took goes back to the system: once, however many came.
void tst_server::freedMemoryGoesBackOnceArrivalsSettle()
{
    constexpr int QuietMs = 100;
    openWindow();
    w->setMemoryQuietMs(QuietMs);
    QVERIFY(start());
    JOIN(peers, port, a, "127.0.1.1");
    QTRY_COMPARE(w->m_memoryReleases, 1);
    QVERIFY(!w->m_memoryTimer.isActive());

    // A large roster makes the next one for the same client wait its turn, 2 s:
    // twenty times the quiet the release waits for.
    QByteArray large = "list";
    while (large.size() < 2 * TcpComponent::SnapshotRate)
        large += " 127.0.9.9";
    SendToClients(large, "all", true);
    QVERIFY(a->waitFor([&](const QByteArray &got) { return got.size() >= large.size(); }));
    a->takeReceived();

    // Memory the allocator keeps after the wave, as its freed rosters leave it.
    const KeptFreePages kept(64, 64 * 1024);
#ifdef __GLIBC__
    // Linux's count of the heap's resident pages.
    const qint64 residentBefore = HeapResidentKb();
    QVERIFY(residentBefore > 0);
#endif

    RawPeer b(QStringLiteral("127.0.1.2"));
    QVERIFY(b.connectTo(port));
    QVERIFY(b.waitFor([](const QByteArray &got) { return got.startsWith("list"); }));
    QVERIFY(w->ltcpServer->holdsSnapshots());
    QElapsedTimer held;
    held.start();
    while (w->ltcpServer->holdsSnapshots() && held.elapsed() < 20000)
    {
        QCOMPARE(w->m_memoryReleases, 1);
        QTest::qWait(10);
    }
    QVERIFY2(held.elapsed() >= 3 * QuietMs, qPrintable(QStringLiteral("held %1 ms").arg(held.elapsed())));
    QTRY_COMPARE(w->m_memoryReleases, 2);
    QVERIFY(!w->ltcpServer->holdsSnapshots());
    QVERIFY(!w->m_memoryTimer.isActive());
    QVERIFY(a->waitForReceived("list 127.0.1.2 127.0.1.1"));

    // The pages went back: at least half of the 4 MiB kept (glibc's
    // allocator is the one told to).
#ifdef __GLIBC__
    const qint64 residentAfter = HeapResidentKb();
    QVERIFY2(residentBefore - residentAfter >= 2048,
             qPrintable(QStringLiteral("heap %1 kB before, %2 kB after").arg(residentBefore).arg(residentAfter)));
#endif
}

// Relayed lines reach the log's screen within a moment, round after round,
// with nobody asking for it.
void tst_server::logShowsNewLinesByItself()
{
    openWindow();
    QVERIFY(start());
    JOIN(peers, port, a, "127.0.1.1");
    a->takeReceived();
    // The scroll range stands for the lines on screen. logLines() can't be used here, because it
    // flushes the log and would do the very work the window has to do by itself.
    const QScrollBar *bar = w->edServerLog->verticalScrollBar();
    int shown = bar->maximum();
    for (int round = 0; round < 3; ++round)
    {
        for (int i = 0; i < 40; ++i)
            QVERIFY(a->send("msg 127.0.1.1 x"));
        // The client sends to its own address, so each message comes back unchanged with its 15
        // bytes, 600 for the round. Counting bytes holds even if several sends arrive at the
        // server together.
        QVERIFY(a->waitFor([](const QByteArray &got) { return got.size() >= 40 * 15; }));
        a->takeReceived();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > shown, 2000);
        shown = bar->maximum();
        // The view also has to follow: the bar stands at its new end, so the latest line is the
        // one in sight.
        QCOMPARE(bar->value(), shown);
    }
}

#include "tst_server.moc"
