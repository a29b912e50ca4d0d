// The real QuilletServer and QuilletClient on a private X display, driven
// through their windows with xdotool as a user would, with raw TCP peers
// checking the bytes on the wire.

#include "desktop.h"
#include "rawpeer.h"
#include "scriptedserver.h"
#include "waits.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

namespace
{
// Places are design pixels at 120 dpi; the programs scale them to the
// screen's logical dpi, 96 on Xvfb.
constexpr double Scale = 96.0 / 120.0;
int S(int designPixels)
{
    return qRound(designPixels * Scale);
}

// Client areas below the menu bar, and the controls the tests touch.
constexpr QSize MainArea(1159, 431);
constexpr QSize DialogArea(320, 204);
constexpr QRect btStartOrConnect(415, 56, 94, 31);
constexpr QRect lbClientsFirstRow(10, 144, 150, 14);
constexpr QRect edMessages(602, 48, 549, 328);
constexpr QRect edServerLog(602, 48, 549, 376);
constexpr QRect edMessage(279, 391, 769, 33);
constexpr QRect btSend(1057, 391, 94, 33);
constexpr QRect edIP(100, 48, 136, 33);
constexpr QRect edPort(100, 88, 50, 33);
constexpr QRect btSave(216, 128, 94, 31);

const QString ServerCaption = QStringLiteral("Quillet Server");
const QString ClientCaption = QStringLiteral("Quillet Client");
const QString DialogCaption = QStringLiteral("Quillet Server");

// Motif hints as the window manager reads them: flags, functions, ...
constexpr uint MwmHintsFunctions = 0x1;
constexpr uint MwmFuncMinimize = 0x08;
constexpr uint MwmFuncMaximize = 0x10;
constexpr uint MwmFuncClose = 0x20;

// One window of a program, its controls found at their fixed places.
class Form
{
public:
    Form() = default;
    Form(const Desktop *desktop, qulonglong id, QSize area) : m_desktop(desktop), m_id(id)
    {
        m_size = desktop->size(id);
        // Whatever the window has above its client area: the menu bar.
        m_top = m_size.height() - S(area.height());
    }

    qulonglong id() const { return m_id; }
    QSize size() const { return m_size; }
    int menuBarHeight() const { return m_top; }

    QPoint centre(const QRect &r) const { return {S(r.x()) + S(r.width()) / 2, m_top + S(r.y()) + S(r.height()) / 2}; }
    bool activate() const { return m_desktop->activate(m_id); }
    bool click(const QRect &control) const { return activate() && m_desktop->click(m_id, centre(control)); }
    bool press(const QStringList &keys) const { return activate() && m_desktop->key(keys); }
    // Replaces the text of an edit, as a user selecting all and typing over it.
    bool typeInto(const QRect &edit, const QString &text) const
    {
        return click(edit) && m_desktop->key({QStringLiteral("ctrl+a")}) && m_desktop->type(text);
    }
    // Opens the n-th menu of the menu bar (0: the program's own, 1: Settings)
    // by a click on the first title and arrow keys, and runs its first item.
    bool runMenu(int menu) const
    {
        if (!activate() || !m_desktop->click(m_id, QPoint(S(25), m_top / 2)))
            return false;
        QStringList keys;
        for (int i = 0; i < menu; ++i)
            keys << QStringLiteral("Right");
        keys << QStringLiteral("Down") << QStringLiteral("Return");
        return m_desktop->key(keys);
    }

private:
    const Desktop *m_desktop = nullptr;
    qulonglong m_id = 0;
    QSize m_size;
    int m_top = 0;
};

QByteArray Config(const QString &ip, const QString &port)
{
    return ("ip=" + ip + "\r\nport=" + port + "\r\n").toUtf8();
}

// The client window as the accessibility bus shows it: the rows of Clients,
// those selected, the note Send carries as its description, and the texts of
// the labels on show.
struct ClientView
{
    QStringList rows;
    QStringList selected;
    QString sendNote;
    QStringList labels;

    explicit ClientView(const QList<AccessibilityBus::Node> &nodes)
    {
        for (const AccessibilityBus::Node &n : nodes)
        {
            if (n.parent == QLatin1String("Clients") && n.role == QLatin1String("list item"))
            {
                rows << n.name;
                if (n.selected)
                    selected << n.name;
            }
            else if (n.name == QLatin1String("Send") && n.role.contains(QLatin1String("button")))
                sendNote = n.description;
            else if (n.role == QLatin1String("label") && n.showing)
                labels << n.name;
        }
    }
    QString describe() const
    {
        return QStringLiteral("rows [%1], selected [%2], note on Send \"%3\", labels [%4]")
            .arg(rows.join(QLatin1Char(' ')), selected.join(QLatin1Char(' ')), sendNote,
                 labels.join(QStringLiteral(" | ")));
    }
};

uint MwmFunctions(const QString &xprop)
{
    // "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2e, 0x3e, 0x0, 0x0"
    const QStringList fields = xprop.section(QLatin1Char('='), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (fields.size() < 2)
        return ~0u;
    const uint flags = fields[0].trimmed().toUInt(nullptr, 16);
    return (flags & MwmHintsFunctions) ? fields[1].trimmed().toUInt(nullptr, 16) : ~0u;
}
} // namespace

class tst_e2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void rosterReachesPeerAndClient();
    void messagesBothWays();
    void serverStopEndsTheConversation();
    void settingsStoreTheAddress_data();
    void settingsStoreTheAddress();
    void badPortReportedOnce_data();
    void badPortReportedOnce();
    void exitSaysBye_data();
    void exitSaysBye();
    void clientEndingAnyWaySaysBye_data();
    void clientEndingAnyWaySaysBye();
    void killedServerIsNoticed();
    void keyboardOnlyAndNoticedInTheBackground();
    void fitsASmallScreen_data();
    void fitsASmallScreen();
    void gluedCommandsAreSplit_data();
    void gluedCommandsAreSplit();
    void recipientRowFollowsTheRoster();

private:
    void writeConfig(const QByteArray &bytes);
    QByteArray readConfig() const;
    Child &startProgram(const QString &binary, const QString &log);
    // Starts a program and waits for its main window.
    void openServer(Form &server);
    void openClient(Form &client);
    // Starts the listener by a key press on the focused Start button.
    void startListening(const Form &server, const QString &peerSource, std::unique_ptr<RawPeer> &peer);
    // Server listening, one raw peer and the real client connected.
    void connectAll(Form &server, std::unique_ptr<RawPeer> &peer, Form &client, const QString &peerSource);
    std::unique_ptr<RawPeer> connectPeer(const QString &source, quint16 port);
    // Copies a roster row, or all the text of an edit or the conversation, to
    // the clipboard as a user would, until it reads as expected.
    void expectRosterRow(const Form &client, int row, const QString &expected);
    void expectText(const Form &form, const QRect &control, const QString &expected);
    void expectConversation(const Form &client, const QString &expected) { expectText(client, edMessages, expected); }
    QString diagnostics() const;
    // The accessibility bus for the programs this test starts from now on.
    void startAccessibility();
    // Reads the client window through the bus until done holds (bounded), and
    // gives the last reading.
    ClientView waitForClientView(const std::function<bool(const ClientView &)> &done, int ms = 15000) const;

    std::unique_ptr<Desktop> m_desktop;
    std::unique_ptr<AccessibilityBus> m_bus;
    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_port = 0;
    std::vector<std::unique_ptr<Child>> m_programs;
};

void tst_e2e::initTestCase()
{
    m_desktop = std::make_unique<Desktop>();
    QString why;
    QVERIFY2(m_desktop->start(why), qPrintable(why));
    for (const char *tool : {"xdotool", "xprop", "xwininfo", "xclip"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
}

void tst_e2e::cleanupTestCase()
{
    m_programs.clear();
    m_desktop.reset();
}

void tst_e2e::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_port = FreePort();
    QVERIFY(m_port != 0);
}

void tst_e2e::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << diagnostics();
    // Every program this test started ends here, also after a failure.
    m_programs.clear();
    if (m_desktop)
        for (const QString &caption : {ServerCaption, ClientCaption})
            m_desktop->waitForNoWindow(caption, 3000);
    m_bus.reset();
    m_dir.reset();
}

QString tst_e2e::diagnostics() const
{
    QString out = QStringLiteral("last failed tool call: ") + m_desktop->lastFailure() + QLatin1Char('\n');
    for (const auto &p : m_programs)
        out += p->program() + QStringLiteral(" printed:\n") + p->output() + QLatin1Char('\n');
    return out;
}

void tst_e2e::startAccessibility()
{
    m_bus = std::make_unique<AccessibilityBus>();
    QString why;
    QVERIFY2(m_bus->start(*m_desktop, why), qPrintable(why));
}

ClientView tst_e2e::waitForClientView(const std::function<bool(const ClientView &)> &done, int ms) const
{
    ClientView view({});
    QDeadlineTimer deadline(ms);
    do
    {
        view = ClientView(m_bus->tree(QStringLiteral("QuilletClient")));
        if (done(view))
            break;
        QTest::qWait(100);
    } while (!deadline.hasExpired());
    return view;
}

void tst_e2e::writeConfig(const QByteArray &bytes)
{
    QFile f(m_dir->filePath(QStringLiteral("server.txt")));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray tst_e2e::readConfig() const
{
    QFile f(m_dir->filePath(QStringLiteral("server.txt")));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

Child &tst_e2e::startProgram(const QString &binary, const QString &log)
{
    m_programs.push_back(std::make_unique<Child>());
    Child &program = *m_programs.back();
    program.setProcessEnvironment(m_bus ? m_bus->environment() : m_desktop->environment());
    program.setWorkingDirectory(m_dir->path());
    program.logTo(m_dir->filePath(log));
    program.start(binary, QStringList());
    program.waitForStarted(10000);
    return program;
}

void tst_e2e::openServer(Form &server)
{
    const QList<qulonglong> before = m_desktop->windows(ServerCaption);
    QVERIFY(startProgram(QStringLiteral(QUILLET_SERVER_BIN), QStringLiteral("server.log")).isRunning());
    const qulonglong id = m_desktop->waitForWindow(ServerCaption, before);
    QVERIFY2(id, "no server window");
    server = Form(m_desktop.get(), id, MainArea);
}

void tst_e2e::openClient(Form &client)
{
    QVERIFY(startProgram(QStringLiteral(QUILLET_CLIENT_BIN), QStringLiteral("client.log")).isRunning());
    const qulonglong id = m_desktop->waitForWindow(ClientCaption);
    QVERIFY2(id, "no client window");
    client = Form(m_desktop.get(), id, MainArea);
}

std::unique_ptr<RawPeer> tst_e2e::connectPeer(const QString &source, quint16 port)
{
    // Refused until the listener is up; a refused attempt never reaches the server.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired())
    {
        auto peer = std::make_unique<RawPeer>(source);
        if (peer->connectTo(port, QHostAddress::LocalHost, 1000))
            return peer;
        QTest::qWait(50);
    }
    return nullptr;
}

void tst_e2e::startListening(const Form &server, const QString &peerSource, std::unique_ptr<RawPeer> &peer)
{
    // server.txt gives both values, so activation puts the focus on Start.
    QVERIFY(server.press({QStringLiteral("space")}));
    peer = connectPeer(peerSource, m_port);
    QVERIFY2(peer, "the server does not listen");
    QVERIFY2(peer->waitForReceived("list " + peerSource.toUtf8()), peer->received().constData());
    peer->takeReceived();
}

void tst_e2e::connectAll(Form &server, std::unique_ptr<RawPeer> &peer, Form &client, const QString &peerSource)
{
    writeConfig(Config(QStringLiteral("127.0.0.1"), QString::number(m_port)));
    openServer(server);
    if (QTest::currentTestFailed())
        return;
    startListening(server, peerSource, peer);
    if (QTest::currentTestFailed())
        return;
    openClient(client);
    if (QTest::currentTestFailed())
        return;
    // The focus rule puts the focus on Connect as well.
    QVERIFY(client.press({QStringLiteral("space")}));
    // Newest connection first; the real client binds nothing and so is 127.0.0.1.
    QVERIFY2(peer->waitForReceived("list 127.0.0.1 " + peerSource.toUtf8()), peer->received().constData());
    peer->takeReceived();
}

void tst_e2e::expectRosterRow(const Form &client, int row, const QString &expected)
{
    QString seen;
    QDeadlineTimer deadline(10000);
    do
    {
        QStringList keys;
        for (int i = 0; i < row; ++i)
            keys << QStringLiteral("Down");
        keys << QStringLiteral("ctrl+c");
        if (client.click(lbClientsFirstRow) && m_desktop->key(keys))
            seen = m_desktop->clipboard();
        if (seen == expected)
            return;
        QTest::qWait(100);
    } while (!deadline.hasExpired());
    QCOMPARE(seen, expected);
}

void tst_e2e::expectText(const Form &form, const QRect &control, const QString &expected)
{
    QString seen;
    QDeadlineTimer deadline(10000);
    do
    {
        if (form.click(control) && m_desktop->key({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")}))
            seen = m_desktop->clipboard();
        if (seen == expected)
            return;
        QTest::qWait(100);
    } while (!deadline.hasExpired());
    QCOMPARE(seen, expected);
}

void tst_e2e::rosterReachesPeerAndClient()
{
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, QStringLiteral("127.0.1.11"));
    if (QTest::currentTestFailed())
        return;

    // Both windows are scaled from 120 dpi and offer no maximise button.
    for (const Form *form : {&server, &client})
    {
        QCOMPARE(form->size().width(), S(MainArea.width()));
        QVERIFY(form->menuBarHeight() > 10);
        const uint functions = MwmFunctions(m_desktop->property(form->id(), QStringLiteral("_MOTIF_WM_HINTS")));
        QCOMPARE(functions & (MwmFuncMinimize | MwmFuncMaximize | MwmFuncClose), MwmFuncMinimize | MwmFuncClose);
    }

    // The client lists the roster in the order the server sent it.
    expectRosterRow(client, 0, QStringLiteral("127.0.0.1"));
    expectRosterRow(client, 1, QStringLiteral("127.0.1.11"));

    // Disconnect (the focus is in the roster now, so a click): the client says
    // "bye" and the server lists the peer alone.
    QVERIFY(client.click(btStartOrConnect));
    QVERIFY2(peer->waitForReceived("list 127.0.1.11"), peer->received().constData());
    QVERIFY(!peer->isClosedByPeer());
}

void tst_e2e::messagesBothWays()
{
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, QStringLiteral("127.0.1.12"));
    if (QTest::currentTestFailed())
        return;

    // Selecting the peer's row makes it the recipient.
    expectRosterRow(client, 1, QStringLiteral("127.0.1.12"));
    QVERIFY(client.typeInto(edMessage, QStringLiteral("See you at noon")));
    QVERIFY(client.click(btSend));
    QVERIFY2(peer->waitForReceived("msg 127.0.0.1 See you at noon"), peer->received().constData());
    peer->takeReceived();
    expectConversation(client, QStringLiteral("  To 127.0.1.12:\nSee you at noon"));

    QVERIFY(peer->send("msg 127.0.0.1 hello there"));
    expectConversation(client, QStringLiteral("  To 127.0.1.12:\nSee you at noon\n  From 127.0.1.12:\nhello there"));

    // The edit keeps its text, so Send again repeats it; the direction changed,
    // so a new heading for the same address.
    QVERIFY(client.click(btSend));
    QVERIFY2(peer->waitForReceived("msg 127.0.0.1 See you at noon"), peer->received().constData());
    peer->takeReceived();
    expectConversation(client, QStringLiteral("  To 127.0.1.12:\nSee you at noon\n  From 127.0.1.12:\nhello there\n"
                                              "  To 127.0.1.12:\nSee you at noon"));

    // Coming back from another window moves the focus from the conversation
    // to Disconnect, so a key press leaves: "bye", and the peer is alone.
    // The toolkit counts a window as left only after 100 ms away and nothing
    // outside shows when it did, so stay away a little longer than that.
    QVERIFY(server.activate());
    QTest::qWait(300);
    QVERIFY(client.press({QStringLiteral("space")}));
    QVERIFY2(peer->waitForReceived("list 127.0.1.12"), peer->received().constData());
    QVERIFY(m_programs[0]->isRunning() && m_programs[1]->isRunning());
}

void tst_e2e::serverStopEndsTheConversation()
{
    const QString source = QStringLiteral("127.0.1.13");
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, source);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(peer->send("msg 127.0.0.1 before the stop"));
    expectConversation(client, QStringLiteral("  From 127.0.1.13:\nbefore the stop"));

    // Stop: the focus is still on the server's button, now "Stop".
    QVERIFY(server.press({QStringLiteral("space")}));
    QVERIFY2(peer->waitForClosedByPeer(), peer->received().constData());
    QCOMPARE(peer->received(), QByteArray("bye"));

    const qulonglong box = m_desktop->waitForWindow(QStringLiteral("Network problem"));
    QVERIFY2(box, "the client shows no \"Network problem\" box");
    QCOMPARE(m_desktop->windows(QStringLiteral("Network problem")).size(), 1);
    QVERIFY(m_desktop->activate(box));
    QVERIFY(m_desktop->key({QStringLiteral("Return")}));
    QVERIFY(m_desktop->waitForNoWindow(QStringLiteral("Network problem")));

    // The client is back to "Connect": start again and reconnect by the same key.
    peer.reset();
    startListening(server, source, peer);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(client.press({QStringLiteral("space")}));
    QVERIFY2(peer->waitForReceived("list 127.0.0.1 " + source.toUtf8()), peer->received().constData());
    // The old conversation is gone, and the new one starts with a heading even
    // for the same sender.
    QVERIFY(peer->send("msg 127.0.0.1 after the restart"));
    expectConversation(client, QStringLiteral("  From 127.0.1.13:\nafter the restart"));
}

void tst_e2e::settingsStoreTheAddress_data()
{
    QTest::addColumn<bool>("isServer");
    QTest::addColumn<QString>("ip");
    // The server listens on every interface whatever IP it is given.
    QTest::newRow("server") << true << QStringLiteral("10.20.30.40");
    QTest::newRow("client") << false << QStringLiteral("127.0.0.1");
}

void tst_e2e::settingsStoreTheAddress()
{
    QFETCH(bool, isServer);
    QFETCH(QString, ip);

    // No server.txt: the window holds the defaults, and only Save creates the file.
    Form main;
    if (isServer)
        openServer(main);
    else
        openClient(main);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("server.txt"))));

    QVERIFY(main.runMenu(1));
    // The dialog is a second "Quillet Server" window in the server.
    const qulonglong dialogId = m_desktop->waitForWindow(DialogCaption, {main.id()});
    QVERIFY2(dialogId, "no configuration dialog");
    const Form dialog(m_desktop.get(), dialogId, DialogArea);
    QCOMPARE(dialog.size(), QSize(S(DialogArea.width()), S(DialogArea.height())));
    const uint functions = MwmFunctions(m_desktop->property(dialogId, QStringLiteral("_MOTIF_WM_HINTS")));
    QCOMPARE(functions & (MwmFuncMinimize | MwmFuncMaximize | MwmFuncClose), 0u);
    expectText(dialog, edPort, QStringLiteral("5600"));

    QVERIFY(dialog.typeInto(edIP, ip));
    QVERIFY(dialog.typeInto(edPort, QString::number(m_port)));
    QVERIFY(dialog.click(btSave));
    QVERIFY(QTest::qWaitFor([&] { return !m_desktop->isVisible(dialogId); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return !readConfig().isEmpty(); }, 5000));
    QCOMPARE(readConfig(), Config(ip, QString::number(m_port)));

    // The window took the new address: Start or Connect now uses it.
    if (isServer)
    {
        std::unique_ptr<RawPeer> peer;
        startListening(main, QStringLiteral("127.0.1.14"), peer);
    }
    else
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, m_port));
        QVERIFY(main.press({QStringLiteral("space")}));
        QVERIFY(QTest::qWaitFor([&] { return listener.hasPendingConnections(); }, 10000));
    }
}

void tst_e2e::badPortReportedOnce_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("appName");
    QTest::newRow("server") << QStringLiteral(QUILLET_SERVER_BIN) << ServerCaption << QStringLiteral("QuilletServer");
    QTest::newRow("client") << QStringLiteral(QUILLET_CLIENT_BIN) << ClientCaption << QStringLiteral("QuilletClient");
}

void tst_e2e::badPortReportedOnce()
{
    QFETCH(QString, binary);
    QFETCH(QString, caption);
    QFETCH(QString, appName);

    writeConfig(Config(QStringLiteral("127.0.0.1"), QStringLiteral("abc")));
    Child &program = startProgram(binary, QStringLiteral("program.log"));
    const qulonglong main = m_desktop->waitForWindow(caption);
    QVERIFY2(main, "no main window");

    // The first activation reports the error in a box captioned with the
    // program's name.
    const qulonglong box = m_desktop->waitForWindow(appName);
    QVERIFY2(box, "no error box");
    QCOMPARE(m_desktop->windows(appName).size(), 1);
    QVERIFY(m_desktop->activate(box));
    QVERIFY(m_desktop->key({QStringLiteral("Return")}));
    QVERIFY(m_desktop->waitForNoWindow(appName));

    // Later activations do not report it again: the one on closing the box,
    // and one after the window was minimised (away longer than the toolkit's
    // 100 ms, as in messagesBothWays).
    QVERIFY(m_desktop->minimize(main));
    QTest::qWait(300);
    QVERIFY(m_desktop->activate(main));
    // The activation put the focus in the empty address edit. Text typed there
    // and copied back comes after the activation on the program's way in, so
    // once it is copied a box the activation opened would be up; a box in
    // front would have taken the keys.
    QVERIFY(m_desktop->key({QStringLiteral("ctrl+a")}) && m_desktop->type(QStringLiteral("10.0.0.1")) &&
            m_desktop->key({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+c")}));
    const bool typed = QTest::qWaitFor([&] { return m_desktop->clipboard() == QLatin1String("10.0.0.1"); }, 10000);
    QVERIFY2(!m_desktop->waitForWindow(appName, {}, 300), "the error was reported a second time");
    QVERIFY2(typed, "the window took no keys after the activation");
    QVERIFY(program.isRunning());
}

void tst_e2e::exitSaysBye_data()
{
    QTest::addColumn<bool>("isServer");
    QTest::newRow("server") << true;
    QTest::newRow("client") << false;
}

void tst_e2e::exitSaysBye()
{
    QFETCH(bool, isServer);

    const QString source = QStringLiteral("127.0.1.15");
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, source);
    if (QTest::currentTestFailed())
        return;

    // Server > Exit or Client > Exit, while running or connected.
    QVERIFY((isServer ? server : client).runMenu(0));
    Child &program = *m_programs[isServer ? 0 : 1];
    QVERIFY2(program.waitStopped(10000), "the program did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    if (isServer)
    {
        QVERIFY2(peer->waitForClosedByPeer(), peer->received().constData());
        QCOMPARE(peer->received(), QByteArray("bye"));
    }
    else
    {
        // The client's "bye" leaves the peer alone on the roster.
        QVERIFY2(peer->waitForReceived("list " + source.toUtf8()), peer->received().constData());
    }
}

void tst_e2e::clientEndingAnyWaySaysBye_data()
{
    QTest::addColumn<QString>("way");
    // The window manager's close key, as the close button would.
    QTest::newRow("Alt+F4") << QStringLiteral("alt+F4");
    QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
}

// The client ends by the window manager or by a signal: it says "bye" and
// ends as Exit does, and the server's log and roster and the other client's
// roster follow at once.
void tst_e2e::clientEndingAnyWaySaysBye()
{
    QFETCH(QString, way);

    const QString source = QStringLiteral("127.0.1.16");
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, source);
    if (QTest::currentTestFailed())
        return;

    Child &program = *m_programs[1];
    if (way == QLatin1String("SIGTERM"))
        program.terminate();
    else
        QVERIFY(client.press({way}));
    QVERIFY2(program.waitStopped(10000), "the client did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    // The other client is alone on the roster.
    QVERIFY2(peer->waitForReceived("list " + source.toUtf8()), peer->received().constData());
    // The server heard "bye": its departure line, not one for a connection
    // that ended without it.
    expectText(server, edServerLog,
               QStringLiteral("Quillet Server started at IP=127.0.0.1, port=%1\n"
                              "Quillet client with IP=%2 connected\n"
                              "Quillet client with IP=127.0.0.1 connected\n"
                              "Quillet client with IP=127.0.0.1 disconnected")
                   .arg(m_port)
                   .arg(source));
}

// A server that is killed says nothing: its client sees the connection end
// and shows the "Network problem" box, then its disconnected look.
void tst_e2e::killedServerIsNoticed()
{
    const QString source = QStringLiteral("127.0.1.17");
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, source);
    if (QTest::currentTestFailed())
        return;

    Child &program = *m_programs[0];
    program.kill();
    QVERIFY(program.waitStopped(10000));

    const qulonglong box = m_desktop->waitForWindow(QStringLiteral("Network problem"));
    QVERIFY2(box, "the client shows no \"Network problem\" box");
    QCOMPARE(m_desktop->windows(QStringLiteral("Network problem")).size(), 1);
    QVERIFY(m_desktop->activate(box));
    QVERIFY(m_desktop->key({QStringLiteral("Return")}));
    QVERIFY(m_desktop->waitForNoWindow(QStringLiteral("Network problem")));

    // Back to "Connect": the focus rule puts the focus on it, and a key press
    // tries the server again, which is gone.
    QVERIFY(client.press({QStringLiteral("space")}));
    const qulonglong error = m_desktop->waitForWindow(QStringLiteral("Network error"));
    QVERIFY2(error, "Connect made no attempt");
    QVERIFY(m_desktop->activate(error));
    QVERIFY(m_desktop->key({QStringLiteral("Return")}));
    QVERIFY(m_desktop->waitForNoWindow(QStringLiteral("Network error")));
    QVERIFY(m_programs[1]->isRunning());
}

QTEST_GUILESS_MAIN(tst_e2e)
// Everything by keyboard, as a person without a mouse: Enter starts and
// connects, the arrow keys choose the recipient, Enter sends, the menus open
// from the keyboard, Ctrl+Q leaves with "bye". A message that comes while the
// client is in the background asks for attention until it is activated.
void tst_e2e::keyboardOnlyAndNoticedInTheBackground()
{
    const QString peerSource = QStringLiteral("127.0.1.21");
    writeConfig(Config(QStringLiteral("127.0.0.1"), QString::number(m_port)));
    Form server, client;
    openServer(server);
    if (QTest::currentTestFailed())
        return;
    // The focus rule puts the focus on Start: Enter presses it.
    QVERIFY(server.press({QStringLiteral("Return")}));
    std::unique_ptr<RawPeer> peer = connectPeer(peerSource, m_port);
    QVERIFY2(peer, "the server does not listen");
    QVERIFY(peer->waitForReceived("list " + peerSource.toUtf8()));
    peer->takeReceived();

    openClient(client);
    if (QTest::currentTestFailed())
        return;
    // Settings from the menu bar by keyboard (offered while disconnected):
    // Alt+T opens the menu, Enter runs its item; in the dialog Tab goes from
    // the IP edit over the port to Save, and Space presses it.
    QVERIFY(client.press({QStringLiteral("alt+t"), QStringLiteral("Return")}));
    // The server's window has the dialog's caption too.
    const qulonglong dialogId = m_desktop->waitForWindow(DialogCaption, {server.id()});
    QVERIFY2(dialogId, "no configuration dialog");
    QVERIFY(m_desktop->activate(dialogId));
    QVERIFY(m_desktop->key({QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("space")}));
    QVERIFY(QTest::qWaitFor([&] { return !m_desktop->isVisible(dialogId); }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return !readConfig().isEmpty(); }, 5000));
    QCOMPARE(readConfig(), Config(QStringLiteral("127.0.0.1"), QString::number(m_port)));

    // Back in the client, the focus rule puts the focus on Connect.
    QVERIFY(client.press({QStringLiteral("Return")}));
    QVERIFY2(peer->waitForReceived("list 127.0.0.1 " + peerSource.toUtf8()), peer->received().constData());
    peer->takeReceived();

    // Tab to the roster, the second arrow key on the peer's row, Tab to the
    // message, type, Enter.
    QVERIFY(
        client.press({QStringLiteral("Tab"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Tab")}));
    QVERIFY(m_desktop->type(QStringLiteral("by keys")));
    QVERIFY(m_desktop->key({QStringLiteral("Return")}));
    QVERIFY2(peer->waitForReceived("msg 127.0.0.1 by keys"), peer->received().constData());
    peer->takeReceived();

    // In the background, a message asks for attention in both ways task bars
    // read: the window's state (which the window manager keeps) and the
    // urgency bit of WM_HINTS (which the program keeps); activating clears both.
    const auto demandsAttention = [&]
    {
        return m_desktop->property(client.id(), QStringLiteral("_NET_WM_STATE"))
            .contains(QStringLiteral("_NET_WM_STATE_DEMANDS_ATTENTION"));
    };
    const auto urgencyBit = [&]
    {
        // As xprop words bit 8 of the hints' flags.
        return m_desktop->property(client.id(), QStringLiteral("WM_HINTS"))
            .contains(QStringLiteral("The urgency hint bit is set"));
    };
    const auto urgent = [&] { return demandsAttention() && urgencyBit(); };
    const auto hints = [&]
    {
        return m_desktop->property(client.id(), QStringLiteral("_NET_WM_STATE")) + QLatin1Char('\n') +
               m_desktop->property(client.id(), QStringLiteral("WM_HINTS"));
    };
    QVERIFY(server.activate());
    QVERIFY2(!demandsAttention() && !urgencyBit(), qPrintable(hints()));
    // The client learns of the change of focus on its own time: a message may
    // still find it active, so messages go until one finds it in the background.
    QString conversation = QStringLiteral("  To 127.0.1.21:\nby keys\n  From 127.0.1.21:");
    bool noticed = false;
    for (int i = 0; i < 20 && !noticed; ++i)
    {
        const QString text = QStringLiteral("are you there? %1").arg(i);
        QVERIFY(peer->send("msg 127.0.0.1 " + text.toUtf8()));
        conversation += QLatin1Char('\n') + text;
        noticed = QTest::qWaitFor(urgent, 500);
    }
    QVERIFY2(noticed, qPrintable(hints()));
    QVERIFY(client.activate());
    QVERIFY2(QTest::qWaitFor([&] { return !demandsAttention() && !urgencyBit(); }, 10000), qPrintable(hints()));
    expectConversation(client, conversation);

    // Tab leaves the conversation the click put the focus in; F6 comes back,
    // the cursor keys with Shift select its last line and Ctrl+C copies it.
    QVERIFY(client.press({QStringLiteral("Tab"), QStringLiteral("F6"), QStringLiteral("ctrl+End"),
                          QStringLiteral("shift+Home"), QStringLiteral("ctrl+c")}));
    QTRY_COMPARE_WITH_TIMEOUT(m_desktop->clipboard(), conversation.section(QLatin1Char('\n'), -1), 10000);

    // Ctrl+Q leaves, saying "bye" first: the server sends the roster without it.
    QVERIFY(client.press({QStringLiteral("ctrl+q")}));
    QVERIFY2(peer->waitFor([&](const QByteArray &got) { return got.endsWith("list " + peerSource.toUtf8()); }),
             peer->received().constData());
    QVERIFY(m_desktop->waitForNoWindow(ClientCaption));
}

void tst_e2e::fitsASmallScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QString>("scale");
    // The client's design is about 1850 device pixels wide at scale 2, about
    // 1390 at 1.5.
    QTest::newRow("1600 x 1000 at scale 2") << QSize(1600, 1000) << "2";
    QTest::newRow("1366 x 768 at scale 1.5") << QSize(1366, 768) << "1.5";
}

// A screen that holds less than the client's design size: the window opens
// within the screen, may be made that small, and every control is still
// reached, the message edit and Send by Tab alone.
void tst_e2e::fitsASmallScreen()
{
    QFETCH(QSize, screen);
    QFETCH(QString, scale);
    Desktop small(screen);
    QString why;
    QVERIFY2(small.start(why), qPrintable(why));
    ScriptedServer server;
    writeConfig(Config(QStringLiteral("127.0.0.1"), QString::number(server.port())));

    m_programs.push_back(std::make_unique<Child>());
    Child &program = *m_programs.back();
    QProcessEnvironment env = small.environment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(m_dir->path());
    program.logTo(m_dir->filePath(QStringLiteral("client.log")));
    program.start(QStringLiteral(QUILLET_CLIENT_BIN), QStringList());
    const qulonglong id = small.waitForWindow(ClientCaption);
    QVERIFY2(id, "no client window");

    // Within the screen, frame included, once the window manager has framed it.
    QRect frame;
    QVERIFY2(QTest::qWaitFor(
                 [&]
                 {
                     frame = small.frame(id);
                     return frame.isValid() && QRect(QPoint(0, 0), screen).contains(frame);
                 },
                 5000),
             qPrintable(QStringLiteral("frame %1,%2 %3 x %4 on a %5 x %6 screen")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(screen.width())
                            .arg(screen.height())));
    // As wide as the screen allows, and never required to be wider.
    QVERIFY2(frame.width() > screen.width() * 9 / 10, qPrintable(QString::number(frame.width())));
    const QString hints = small.property(id, QStringLiteral("WM_NORMAL_HINTS"));
    const QStringList minimum = hints.section(QStringLiteral("minimum size: "), 1)
                                    .section(QLatin1Char('\n'), 0, 0)
                                    .split(QStringLiteral(" by "));
    QCOMPARE(minimum.size(), 2);
    QVERIFY2(minimum[0].toInt() <= screen.width() && minimum[1].toInt() <= screen.height(), qPrintable(hints));

    // Connect, choose the one row of the roster, type, and Tab to Send: the
    // keys reach controls the window only shows by scrolling.
    QVERIFY(small.activate(id));
    QVERIFY(small.key({QStringLiteral("Return")}));
    QVERIFY(QTest::qWaitFor([&] { return server.conn != nullptr; }, 10000));
    server.send("list 127.0.1.40");
    QVERIFY(small.activate(id));
    QVERIFY(small.key({QStringLiteral("Tab"), QStringLiteral("Down"), QStringLiteral("Tab")}));
    QVERIFY(small.type(QStringLiteral("fits")));
    QVERIFY(small.key({QStringLiteral("Tab"), QStringLiteral("space")}));
    QVERIFY2(QTest::qWaitFor([&] { return server.received.contains("msg 127.0.1.40 fits"); }, 10000),
             server.received.constData());
    m_programs.clear();
}

void tst_e2e::gluedCommandsAreSplit_data()
{
    QTest::addColumn<QByteArray>("glued");
    QTest::addColumn<QStringList>("rows");
    // Empty: the "bye" ends the conversation with the "Network problem" box.
    QTest::addColumn<QString>("conversation");
    QTest::newRow("roster, then a message") << QByteArray("list 127.0.1.41 127.0.1.42msg 127.0.1.42 hi there")
                                            << QStringList{QStringLiteral("127.0.1.41"), QStringLiteral("127.0.1.42")}
                                            << QStringLiteral("  From 127.0.1.42:\nhi there");
    QTest::newRow("roster, then bye") << QByteArray("list 127.0.1.41bye") << QStringList{QStringLiteral("127.0.1.41")}
                                      << QString();
}

// A roster and the next command in one write of the server, so in one read of
// the client: the roster ends at its first byte that is no digit, dot or
// space, and the rest is the next command.
void tst_e2e::gluedCommandsAreSplit()
{
    QFETCH(QByteArray, glued);
    QFETCH(QStringList, rows);
    QFETCH(QString, conversation);

    startAccessibility();
    if (QTest::currentTestFailed())
        return;
    ScriptedServer server;
    writeConfig(Config(QStringLiteral("127.0.0.1"), QString::number(server.port())));
    Form client;
    openClient(client);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(client.press({QStringLiteral("space")}));
    QVERIFY2(WaitUntil([&] { return server.conn != nullptr; }, 10000), "the client did not connect");
    server.send(glued);

    if (conversation.isEmpty())
    {
        // The box waits for its answer before the window forgets the roster.
        const qulonglong box = m_desktop->waitForWindow(QStringLiteral("Network problem"));
        QVERIFY2(box, "the \"bye\" after the roster showed no \"Network problem\" box");
    }
    const ClientView view = waitForClientView([&](const ClientView &v) { return v.rows == rows; });
    QVERIFY2(view.rows == rows, qPrintable(view.describe()));
    if (conversation.isEmpty())
    {
        QVERIFY(m_desktop->activate(m_desktop->waitForWindow(QStringLiteral("Network problem"))));
        QVERIFY(m_desktop->key({QStringLiteral("Return")}));
        QVERIFY(m_desktop->waitForNoWindow(QStringLiteral("Network problem")));
        QVERIFY(WaitUntil([&] { return server.closed; }, 10000));
    }
    else
    {
        expectConversation(client, conversation);
    }
    QVERIFY(m_programs[0]->isRunning());
}

// The recipient is the row that shows as chosen: a new roster selects its row
// again; when it has left, a note says so and Send still writes to it; with
// none chosen, Send asks for one.
void tst_e2e::recipientRowFollowsTheRoster()
{
    startAccessibility();
    if (QTest::currentTestFailed())
        return;
    const QString first = QStringLiteral("127.0.1.22");
    const QString second = QStringLiteral("127.0.1.23");
    const QString own = QStringLiteral("127.0.0.1");
    const QString choose = QStringLiteral("Choose a recipient in Clients");
    const QString gone = first + QStringLiteral(" is not in Clients any more: a message to it reaches nobody");
    Form server, client;
    std::unique_ptr<RawPeer> peer;
    connectAll(server, peer, client, first);
    if (QTest::currentTestFailed())
        return;

    // From Disconnect over the roster, where nothing is chosen, to the
    // message; Enter sends nothing and asks for a recipient.
    QVERIFY(client.press({QStringLiteral("Tab"), QStringLiteral("Tab")}));
    QVERIFY(m_desktop->type(QStringLiteral("to the chosen row")));
    QVERIFY(m_desktop->key({QStringLiteral("Return")}));
    ClientView view = waitForClientView([&](const ClientView &v) { return v.sendNote == choose; });
    QVERIFY2(view.sendNote == choose && view.labels.contains(choose) && view.selected.isEmpty(),
             qPrintable(view.describe()));

    // Back to the roster, the second arrow key on the peer's row: the note goes.
    QVERIFY(client.press(
        {QStringLiteral("shift+Tab"), QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Tab")}));
    view = waitForClientView([&](const ClientView &v) { return v.selected == QStringList{first}; });
    QVERIFY2(view.selected == QStringList{first} && view.sendNote.isEmpty() && !view.labels.contains(choose),
             qPrintable(view.describe()));

    // Another peer arrives, newest first: the recipient's row is selected
    // again, nothing stands in the way, and Enter sends to it. The roster is
    // all the peer got since it connected: the Enter without a recipient sent
    // nothing.
    std::unique_ptr<RawPeer> other = connectPeer(second, m_port);
    QVERIFY2(other, "the second peer did not connect");
    const QStringList three{second, own, first};
    QVERIFY2(peer->waitForReceived("list " + three.join(QLatin1Char(' ')).toUtf8()), peer->received().constData());
    peer->takeReceived();
    view = waitForClientView([&](const ClientView &v) { return v.rows == three; });
    QVERIFY2(view.rows == three && view.selected == QStringList{first} && view.sendNote.isEmpty() &&
                 !view.labels.contains(gone),
             qPrintable(view.describe()));
    QVERIFY(client.press({QStringLiteral("Return")}));
    QVERIFY2(peer->waitForReceived("msg 127.0.0.1 to the chosen row"), peer->received().constData());
    peer->takeReceived();

    // The other peer writes, so the next message to the first gets its heading again.
    QVERIFY(other->send("msg 127.0.0.1 hello"));
    expectConversation(client, QStringLiteral("  To %1:\nto the chosen row\n  From %2:\nhello").arg(first, second));

    // The recipient leaves: its row goes, the note says so, and Send still
    // writes to its address.
    QVERIFY(peer->send("bye"));
    const QByteArray two = "list " + QStringList{second, own}.join(QLatin1Char(' ')).toUtf8();
    QVERIFY2(other->waitFor([&](const QByteArray &got) { return got.endsWith(two); }), other->received().constData());
    view = waitForClientView([&](const ClientView &v) { return v.sendNote == gone; });
    QVERIFY2(view.rows == (QStringList{second, own}) && view.selected.isEmpty() && view.sendNote == gone &&
                 view.labels.contains(gone),
             qPrintable(view.describe()));
    // The conversation took the focus; a click in the message edit and Enter.
    QVERIFY(client.click(edMessage) && m_desktop->key({QStringLiteral("Return")}));
    expectConversation(client,
                       QStringLiteral("  To %1:\nto the chosen row\n  From %2:\nhello\n  To %1:\nto the chosen row")
                           .arg(first, second));
    QVERIFY2(!other->received().contains("msg"), other->received().constData());
}

#include "tst_e2e.moc"
