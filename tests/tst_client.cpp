// The client window over real sockets on loopback: against a scripted server
// that sends chosen bytes, and end to end through the real server window.

#include "announcer.h"
#include "boxrecorder.h"
#include "client.h"
#include "config.h"
#include "conversationview.h"
#include "listrows.h"
#include "messagebox.h"
#include "protocol.h"
#include "rawpeer.h"
#include "scriptedserver.h"
#include "server.h"
#include "statuscircle.h"
#include "stopsignals.h"
#include "tcpcomponent.h"
#include "unanswered.h"
#include "windowkeys.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <memory>
#include <vector>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace
{
constexpr char ClientSource[] = "127.0.1.3";

// Whether a connection reached the fixture within ms: a bounded look at the wire.
bool ConnectionSeen(const ScriptedServer &server, int ms = 5000)
{
    return QTest::qWaitFor([&] { return server.accepted > 0; }, ms);
}

// Whether the client has tried to connect, without waiting for a connection
// that must not come: an attempt is a connection of its component from the
// moment it starts, and one that reached the fixture waits in its listener's
// queue or was taken from it.
bool AttemptMade(const TfQuilletClient *w, const ScriptedServer &server)
{
    const auto *component = w->findChild<TcpComponent *>(QStringLiteral("ltcpClient"));
#ifdef Q_OS_WIN
    WSAPOLLFD queued{SOCKET(server.listener.socketDescriptor()), POLLRDNORM, 0};
    const auto pollQueued = [&] { return ::WSAPoll(&queued, 1, 0) == 1; };
#else
    pollfd queued{int(server.listener.socketDescriptor()), POLLIN, 0};
    const auto pollQueued = [&] { return ::poll(&queued, 1, 0) == 1; };
#endif
    return !component || !component->findChildren<TcpConnection *>().isEmpty() || server.accepted > 0 ||
           pollQueued();
}

QStringList Rows(const QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Selects a row as a user does, so the recipient comes from the selection change.
bool SelectRow(QListWidget *list, const QString &text)
{
    const auto found = list->findItems(text, Qt::MatchExactly);
    if (found.isEmpty())
        return false;
    // visualItemRect is in viewport coordinates, so the click goes to the viewport and not to the
    // list itself. The row has to be in view for its centre to be clickable, and with duplicate
    // texts the first match is taken.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.first()).center());
    return found.first()->isSelected();
}

// What a screen reader is told of a control, and of each row of a list.
QString Accessible(QWidget *widget, QAccessible::Text which)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(which) : QStringLiteral("<no interface>");
}

QStringList AccessibleRows(QListWidget *list, QAccessible::Text which)
{
    QStringList out;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(list);
    for (int i = 0; iface && i < iface->childCount(); ++i)
    {
        QAccessibleInterface *child = iface->child(i);
        if (child && child->role() == QAccessible::ListItem)
            out << child->text(which);
    }
    return out;
}

QString GoneNote(const QString &address)
{
    return address + QStringLiteral(" is not in Clients any more: a message to it reaches nobody");
}
const QString ChooseNote = QStringLiteral("Choose a recipient in Clients");

bool WriteFile(const QByteArray &content)
{
    // The relative name resolves against the current directory, which init() has moved into the
    // temporary one. A test calls this before it opens the window, so that the window finds the
    // file at startup.
    QFile f(QStringLiteral("server.txt"));
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}
} // namespace

class tst_client : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startupFillsEditsAndSetsFocus_data();
    void startupFillsEditsAndSetsFocus();
    void failedLoadIsReportedOnce();
    void tabOrderSkipsConversation();
    void keysReachTheConversationAndBack();
    void altShowsTheMenuBarFocus();

    void connectShowsConnectedLook();
    void portNotAnInteger_data();
    void portNotAnInteger();
    void attemptOnlyWithAddressAndPort_data();
    void attemptOnlyWithAddressAndPort();
    void failedAttemptShowsNetworkError_data();
    void failedAttemptShowsNetworkError();
    void pendingAttemptIsShownAndBounded_data();
    void pendingAttemptIsShownAndBounded();
    void errorWhileConnectedChangesNothing();

    void rosterFromList_data();
    void rosterFromList();
    void receivedMessages_data();
    void receivedMessages();
    void floodFromOnePeer_data();
    void floodFromOnePeer();
    void sendingWritesHeadingsAndCommand();
    void directionChangesWriteHeadings();
    void nothingSentWithoutRecipientOrText_data();
    void nothingSentWithoutRecipientOrText();
    void recipientAcrossRebuilds_data();
    void recipientAcrossRebuilds();
    void gluedCommandsEachHandled_data();
    void gluedCommandsEachHandled();
    void ownRowIsMarkedYou();
    void longMessageSentWhole();

    void byeFromServerResetsAfterTheBox();
    void onlyExactByeResets_data();
    void onlyExactByeResets();
    void serverEndWithoutByeResets_data();
    void serverEndWithoutByeResets();
    void vanishedServerIsNoticed();
    void disconnectSaysByeAndResets();
    void exitMenu_data();
    void exitMenu();
    void everyWayOutSaysBye_data();
    void everyWayOutSaysBye();
    void byeBehindALongMessageLeavesBeforeTheEnd();
    void keyboardOnly();

    void endToEndThroughServer();

    void settingsCommand_data();
    void settingsCommand();

    void onlyTheWindowWritesHeadings();

private:
    TfQuilletClient *openClient(const char *source = ClientSource);
    TfQuilletClient *connectedClient(ScriptedServer &server, const char *source = ClientSource);
    bool deliver(TfQuilletClient *w, ScriptedServer &server, const QByteArray &bytes);
    static void SetAddress(TfQuilletClient *w, const QString &ip, const QString &port);
    static QString NoteMismatch(const TfQuilletClient *w, const QString &note);
    static void Activate(QWidget *w);

    QString m_oldCwd;
    // Holds server.txt for one test; the directory and its content are deleted when this is reset.
    std::unique_ptr<QTemporaryDir> m_dir;
    // While it exists, message boxes are noted in its list instead of waiting for a user. A test
    // that needs a real box resets it first.
    std::unique_ptr<BoxRecorder> m_boxes;
    // Owns the windows. Each sits behind its own pointer, so the raw pointers handed to a test
    // stay valid when a second window is added and the vector grows.
    std::vector<std::unique_ptr<TfQuilletClient>> m_clients;
};

// ---- fixture ---------------------------------------------------------------

void tst_client::init()
{
    m_oldCwd = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // This has to come before any window opens, because server.txt is looked for in the current
    // directory. Otherwise a test would read or write a file wherever the run was started.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    m_boxes = std::make_unique<BoxRecorder>();
}

void tst_client::cleanup()
{
    // The modal window is remembered here but reported in the last line: QVERIFY2 returns at once
    // on failure, and an earlier check would skip the rest and carry this test's state into the
    // next. After the close the pointer is only compared with null.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal)
        modal->close();
    // The windows go while the recorder and the directory still exist, since closing one may need
    // either. The old current directory is then restored before m_dir deletes the temporary one,
    // so the process does not stand in a removed directory.
    m_clients.clear();
    m_boxes.reset();
    QDir::setCurrent(m_oldCwd);
    m_dir.reset();
    QVERIFY2(!modal, "a modal window was left open");
}

TfQuilletClient *tst_client::openClient(const char *source)
{
    m_clients.push_back(std::make_unique<TfQuilletClient>());
    TfQuilletClient *w = m_clients.back().get();
    // The source address must be set before Connect is clicked, because a socket is bound before
    // it connects.
    w->ltcpClient->setSourceAddress(QHostAddress(QLatin1String(source)));
    w->show();
    w->activateWindow();
    // Focus checks and synthetic shortcuts depend on the window being active, so a window that
    // does not become active counts as a failure. It still stays in m_clients and is destroyed in
    // cleanup().
    return QTest::qWaitForWindowActive(w) ? w : nullptr;
}

TfQuilletClient *tst_client::connectedClient(ScriptedServer &server, const char *source)
{
    TfQuilletClient *w = openClient(source);
    if (!w)
        return nullptr;
    SetAddress(w, QStringLiteral("127.0.0.1"), QString::number(server.port()));
    QTest::mouseClick(w->btConnect, Qt::LeftButton);
    // Both ends must be ready. The kernel can finish the handshake before the fixture's
    // newConnection handler has run, so the client may be connected while server.conn is still
    // null, and ScriptedServer::send would then dereference a null pointer.
    const bool ok = QTest::qWaitFor([&] { return w->bConnected && server.conn; });
    return ok ? w : nullptr;
}

// Sends one command and waits until the window has taken it in.
bool tst_client::deliver(TfQuilletClient *w, ScriptedServer &server, const QByteArray &bytes)
{
    // The spy is in place before the bytes leave, so the signal cannot slip by. Waiting after
    // every command also keeps commands apart: TCP has no message borders, and two sends in a row
    // could reach the client as one read.
    QSignalSpy received(w->ltcpClient, &TcpComponent::OnReceive);
    server.send(bytes);
    return QTest::qWaitFor([&] { return received.count() > 0; });
}

void tst_client::SetAddress(TfQuilletClient *w, const QString &ip, const QString &port)
{
    w->edServerIP->setText(ip);
    w->edServerPort->setText(port);
}

// Empty when the note above the message edit says note (nothing: hidden),
// to the eye and to a screen reader as Send's description; else what differs.
QString tst_client::NoteMismatch(const TfQuilletClient *w, const QString &note)
{
    const QString shown = w->lRecipientNote->isVisible() ? w->lRecipientNote->text() : QString();
    const QString described = Accessible(w->btSend, QAccessible::Description);
    if (shown == note && described == note)
        return {};
    return QStringLiteral("shown \"%1\", Send described as \"%2\", expected \"%3\"").arg(shown, described, note);
}

void tst_client::Activate(QWidget *w)
{
    w->activateWindow();
    // A failure here returns from this helper only. The test goes on, but is already marked as
    // failed.
    QVERIFY(QTest::qWaitForWindowActive(w));
}

// ---- window, first activation, focus ----------------------------------------

void tst_client::startupFillsEditsAndSetsFocus_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no server.txt
    QTest::addColumn<QString>("ip");
    QTest::addColumn<quint16>("port");
    QTest::addColumn<QString>("focus");

    // The expected focus is the first thing still missing: the address without a file, the port
    // when only the address is given, and the button when both are there. The port shown is 5600
    // without a file, but 0 when a file exists and names no port.
    QTest::newRow("no file") << QByteArray() << QString() << quint16(5600) << "edServerIP";
    QTest::newRow("ip and port") << QByteArray("ip=10.0.0.1\r\nport=5601\r\n") << "10.0.0.1" << quint16(5601)
                                 << "btConnect";
    QTest::newRow("ip only") << QByteArray("ip=10.0.0.1\r\n") << "10.0.0.1" << quint16(0) << "edServerPort";
}

void tst_client::startupFillsEditsAndSetsFocus()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, ip);
    QFETCH(quint16, port);
    QFETCH(QString, focus);

    if (!file.isEmpty())
        QVERIFY(WriteFile(file));
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), QStringLiteral("Quillet Client"));
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(w->edServerIP->text(), ip);
    QCOMPARE(w->edServerPort->text(), QString::number(port));
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->shClientStatus->brushColor(), clRed);
    QVERIFY(!w->btSend->isEnabled());
    // The object name is compared instead of a pointer, because the data rows are built before any
    // window exists.
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);

    // Every return to the window applies the rule again, wherever the focus was.
    w->edMessage->setFocus();
    // A second window takes the activation away, so that activating w again is a real return to it
    // and not a call without effect.
    QWidget other;
    other.show();
    Activate(&other);
    Activate(w);
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    // Opening and activating the window must leave the directory as it was: a server.txt exists
    // only if the test wrote one.
    QCOMPARE(QFile::exists(QStringLiteral("server.txt")), !file.isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_client::failedLoadIsReportedOnce()
{
    QVERIFY(WriteFile("ip=10.0.0.1\r\nport=abc\r\n"));
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    // The box belongs to the window's startup and may come a few turns of the loop after the
    // window is active, hence the retrying compare.
    QTRY_COMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().kind, BoxKind::Error);
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("\"abc\" is an invalid integer"));
    QCOMPARE(w->edServerPort->text(), QString());

    QWidget other;
    other.show();
    Activate(&other);
    Activate(w);
    // The window has been left and activated again by now. A load repeated at every activation
    // would have made this 2.
    QCOMPARE(m_boxes->boxes.size(), 1);
}

void tst_client::tabOrderSkipsConversation()
{
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    // Send is disabled until a connection exists, and Tab skips disabled widgets. Enabling it by
    // hand puts all six controls in the chain without a server.
    w->btSend->setEnabled(true);
    w->edServerIP->setFocus();
    // The list starts after edServerIP and ends with it, so six presses go round the whole chain.
    // A conversation view that took part would show up as a wrong name on the way.
    const QStringList expected{"edServerPort", "btConnect", "lbClients", "edMessage", "btSend", "edServerIP"};
    for (const QString &name : expected)
    {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), name);
    }
}

// Tab passes the conversation by; F6 reaches it from every control and goes
// back, as Escape does, also after a click put the focus there.
void tst_client::keysReachTheConversationAndBack()
{
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    w->btSend->setEnabled(true);
    w->edMessages->appendText("a line");
    // Six controls are just enough for CheckPaneKeys to try every pair of a way in and a way back.
    CheckPaneKeys(w->edMessages, {w->edServerIP, w->edServerPort, w->btConnect, w->lbClients, w->edMessage, w->btSend});
    // A failed check inside the helper returns from the helper only, so the test has to stop by
    // itself.
    if (QTest::currentTestFailed())
        return;
    w->edMessage->setFocus();
    // The view is clicked while edMessage has the focus, so the way back must be remembered for a
    // focus change by mouse as well as by F6.
    QTest::mouseClick(w->edMessages->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(QApplication::focusWidget(), w->edMessages);
    QTest::keyClick(w->edMessages, Qt::Key_Escape);
    QCOMPARE(QApplication::focusWidget(), w->edMessage);
    QVERIFY(w->edMessages->accessibleDescription().contains(QStringLiteral("F6")));
}

void tst_client::altShowsTheMenuBarFocus()
{
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    CheckAltShowsMenuFocus(w->mMenu, w->edServerIP);
}

// ---- connection lifecycle ----------------------------------------------------

void tst_client::connectShowsConnectedLook()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QCOMPARE(w->btConnect->text(), QStringLiteral("Disconnect"));
    QCOMPARE(w->shClientStatus->brushColor(), clLime);
    QVERIFY(w->btSend->isEnabled());
    // Shows that the address given in openClient really became the source of the connection, and
    // not only a stored setting.
    QCOMPARE(server.conn->peerAddress().toString(), QString::fromLatin1(ClientSource));
    QCOMPARE(w->sServerIP, QStringLiteral("127.0.0.1"));
    QCOMPARE(w->iServerPort, server.port());
    QCOMPARE(server.accepted, 1);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_client::portNotAnInteger_data()
{
    QTest::addColumn<QString>("port");
    QTest::newRow("letters") << "abc";
    QTest::newRow("empty") << "";
}

// The window starts with the fixture's address, so an attempt that falls back
// on it, or goes ahead with what was typed, would reach the fixture.
void tst_client::portNotAnInteger()
{
    QFETCH(QString, port);

    ScriptedServer server;
    QVERIFY(WriteFile("ip=127.0.0.1\r\nport=" + QByteArray::number(server.port()) + "\r\n"));
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    SetAddress(w, QStringLiteral(" 127.0.0.1"), port);
    QTest::mouseClick(w->btConnect, Qt::LeftButton);

    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().kind, BoxKind::Error);
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("\"%1\" is an invalid integer").arg(port));
    QCOMPARE(w->sServerIP, QStringLiteral(" 127.0.0.1")); // taken before the port failed, untrimmed
    QCOMPARE(w->iServerPort, server.port());
    QVERIFY(!AttemptMade(w, server));
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(m_boxes->boxes.size(), 1);
}

void tst_client::attemptOnlyWithAddressAndPort_data()
{
    // "%1" and -1 stand for the fixture's port.
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("storedPort");
    QTest::addColumn<bool>("attempt");

    // Without an address nothing is attempted, yet the typed port is still stored, which -1 asks
    // for.
    QTest::newRow("empty ip") << QString() << "%1" << -1 << false;
    QTest::newRow("port 0") << QStringLiteral("127.0.0.1") << "0" << 0 << false;
    // 65536 is a valid integer, so no error box appears, but it does not fit 16 bits: 65536 -
    // 65536 leaves 0, which counts as no port.
    QTest::newRow("port wraps to 0") << QStringLiteral("127.0.0.1") << "65536" << 0 << false;
    QTest::newRow("address and port") << QStringLiteral("127.0.0.1") << "%1" << -1 << true;
}

void tst_client::attemptOnlyWithAddressAndPort()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(int, storedPort);
    QFETCH(bool, attempt);

    ScriptedServer server;
    const QString fixturePort = QString::number(server.port());
    port.replace(QLatin1String("%1"), fixturePort);
    QVERIFY(WriteFile("ip=127.0.0.1\r\nport=" + fixturePort.toLatin1() + "\r\n"));
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    SetAddress(w, ip, port);
    QTest::mouseClick(w->btConnect, Qt::LeftButton);

    QCOMPARE(w->sServerIP, ip);
    QCOMPARE(int(w->iServerPort), storedPort < 0 ? int(server.port()) : storedPort);
    if (attempt)
        QVERIFY(ConnectionSeen(server));
    else
        QVERIFY(!AttemptMade(w, server));
    QTRY_COMPARE(w->bConnected, attempt);
    QCOMPARE(w->btConnect->text(), attempt ? QStringLiteral("Disconnect") : QStringLiteral("Connect"));
    QCOMPARE(server.accepted, attempt ? 1 : 0);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_client::failedAttemptShowsNetworkError_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<quint16>("port");
    // The reason, when the system's answer is certain.
    QTest::addColumn<QString>("reason");

    // FreePort closes its probe before returning, so nothing listens on this port and loopback
    // refuses at once. The call is made while the table is built, not when the row runs.
    QTest::newRow("refused") << "127.0.0.1" << FreePort() << "Connection refused";
    // Not found, or no name server to ask.
    QTest::newRow("unknown host") << "no-such-host.invalid" << quint16(5600) << QString();
}

void tst_client::failedAttemptShowsNetworkError()
{
    QFETCH(QString, ip);
    QFETCH(quint16, port);
    QFETCH(QString, reason);

    TfQuilletClient *w = openClient();
    QVERIFY(w);
    SetAddress(w, ip, QString::number(port));
    QTest::mouseClick(w->btConnect, Qt::LeftButton);

    // Resolving a name can take many seconds when no name server answers, hence the longer limit.
    // The refused row returns as soon as its box is there.
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 1, 20000);
    const ShownBox box = m_boxes->boxes.first();
    QCOMPARE(box.kind, BoxKind::Error);
    QCOMPARE(box.caption, QStringLiteral("Network error"));
    // The window's prefix, the reason, and the server the attempt was for.
    const QString prefix = QStringLiteral("QuilletClient returned the error message: ");
    const QString where = QStringLiteral(" (%1 port %2)").arg(ip).arg(port);
    // The size check demands at least one character between prefix and suffix, so an empty reason
    // fails. It also keeps the two from matching overlapping parts of a short text.
    QVERIFY2(box.text.startsWith(prefix) && box.text.endsWith(where) && box.text.size() > prefix.size() + where.size(),
             qPrintable(box.text));
    if (!reason.isEmpty())
        QCOMPARE(box.text, prefix + reason + where);
    QVERIFY(!w->bConnected);
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->shClientStatus->brushColor(), clRed);
    QVERIFY(!w->btSend->isEnabled());
}

void tst_client::pendingAttemptIsShownAndBounded_data()
{
    QTest::addColumn<bool>("connectAgain");
    QTest::newRow("no answer") << false;
    QTest::newRow("Connect again, to a server that answers") << true;
}

// A server on a machine that is off: the light and the screen reader say
// where the attempt goes, and it ends after its bound with the error box,
// unless Connect starts another in its place.
void tst_client::pendingAttemptIsShownAndBounded()
{
    QFETCH(bool, connectAgain);
    if (const char *why = UnansweredPort::unsupported())
        QSKIP(why);
    UnansweredPort silent;
    QVERIFY(silent.isReady());
    ScriptedServer server;
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    QCOMPARE(w->ltcpClient->connectTimeout(), 15000);
    constexpr int Bound = 300;
    w->ltcpClient->setConnectTimeout(Bound);

    const auto showsAttempt = [&](quint16 port)
    {
        const QString where = QStringLiteral("Connecting to 127.0.0.1 port %1\u2026").arg(port);
        return w->shClientStatus->brushColor() == clYellow && w->shClientStatus->fill() == StatusCircle::Fill::Ring &&
               w->shClientStatus->accessibleName() == QStringLiteral("Connection status: ") + where &&
               w->announcer->current() == where && !w->bConnected && w->btConnect->text() == QLatin1String("Connect") &&
               !w->btSend->isEnabled();
    };
    SetAddress(w, QStringLiteral("127.0.0.1"), QString::number(silent.port()));
    QTest::mouseClick(w->btConnect, Qt::LeftButton);
    QVERIFY(showsAttempt(silent.port()));

    if (connectAgain)
    {
        SetAddress(w, QStringLiteral("127.0.0.1"), QString::number(server.port()));
        QTest::mouseClick(w->btConnect, Qt::LeftButton);
        QVERIFY(showsAttempt(server.port()));
        QTRY_VERIFY(w->bConnected);
        QCOMPARE(w->shClientStatus->brushColor(), clLime);
        QCOMPARE(w->shClientStatus->fill(), StatusCircle::Fill::Disc);
        QCOMPARE(w->shClientStatus->accessibleName(), QStringLiteral("Connection status: Connected"));
        // The first attempt's bound passes with nothing to say.
        QTest::qWait(2 * Bound);
        QVERIFY(m_boxes->boxes.isEmpty());
        QVERIFY(w->bConnected);
        return;
    }

    // The box opens on a window that looks disconnected again.
    QString lightWhileOpen;
    m_boxes->whileOpen = [&](const ShownBox &)
    {
        lightWhileOpen = w->shClientStatus->accessibleName();
        if (w->shClientStatus->brushColor() != clRed || w->shClientStatus->fill() != StatusCircle::Fill::Disc)
            lightWhileOpen += QStringLiteral(" (not a red disc)");
    };
    QTRY_COMPARE_WITH_TIMEOUT(m_boxes->boxes.size(), 1, 10000);
    const ShownBox box = m_boxes->boxes.first();
    QCOMPARE(box.kind, BoxKind::Error);
    QCOMPARE(box.caption, QStringLiteral("Network error"));
    QCOMPARE(box.text, QStringLiteral("QuilletClient returned the error message: Connection timed out after 0.3 "
                                      "seconds (127.0.0.1 port %1)")
                           .arg(silent.port()));
    QCOMPARE(lightWhileOpen, QStringLiteral("Connection status: Disconnected"));
    QVERIFY(!w->bConnected);
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(server.accepted, 0);
}

void tst_client::errorWhileConnectedChangesNothing()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));
    QVERIFY(deliver(w, server, "msg 10.0.0.2 hi"));

    // The signal is raised by hand because a real socket error would also end the connection. The
    // live connection is passed along as the socket the error is about.
    emit w->ltcpClient->OnError(QStringLiteral("Connection timed out"), w->ltcpClient->clientConnection());

    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().kind, BoxKind::Error);
    QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Network error"));
    // With a connection established the text ends with the reason; the address and port in
    // brackets belong to failed attempts.
    QCOMPARE(m_boxes->boxes.first().text,
             QStringLiteral("QuilletClient returned the error message: Connection timed out"));
    QVERIFY(w->bConnected);
    QCOMPARE(w->btConnect->text(), QStringLiteral("Disconnect"));
    QCOMPARE(w->shClientStatus->brushColor(), clLime);
    QVERIFY(w->btSend->isEnabled());
    QCOMPARE(Rows(w->lbClients), QStringList{"10.0.0.2"});
    QCOMPARE(w->edMessages->lines(), (QStringList{"  From 10.0.0.2:", "hi"}));
    // An empty record shows that the error made the client say nothing to the server, not even
    // "bye".
    QVERIFY(server.received.isEmpty());
}

// ---- conversation --------------------------------------------------------------

void tst_client::rosterFromList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("two addresses") << QByteArray("list 10.0.0.2 10.0.0.3") << QStringList{"10.0.0.2", "10.0.0.3"};
    QTest::newRow("two spaces") << QByteArray("list 10.0.0.2  10.0.0.3") << QStringList{"10.0.0.2", "10.0.0.3"};
    QTest::newRow("trailing space") << QByteArray("list 10.0.0.2 ") << QStringList{"10.0.0.2"};
    QTest::newRow("list alone") << QByteArray("list") << QStringList{};
    // A roster ends at the first byte that is not a digit, a dot or a space.
    QTest::newRow("listing") << QByteArray("listing") << QStringList{};
    QTest::newRow("line break ends it") << QByteArray("list 10.0.0.2\r\n10.0.0.3 10.0.0.4") << QStringList{"10.0.0.2"};
    QTest::newRow("markup ends it") << QByteArray("list 10.0.0.2 <b>x</b>") << QStringList{"10.0.0.2"};
}

void tst_client::rosterFromList()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, rows);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 9.9.9.9 8.8.8.8"));
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("8.8.8.8")));
    QCOMPARE(w->sRecipient, QByteArray("8.8.8.8"));

    QVERIFY(deliver(w, server, list));
    QCOMPARE(Rows(w->lbClients), rows);
    QCOMPARE(AccessibleRows(w->lbClients, QAccessible::Name), rows);
    // The earlier choice is not listed: no row looks chosen, the choice
    // stands, and the window says where it goes.
    QVERIFY(w->lbClients->selectedItems().isEmpty());
    QCOMPARE(w->sRecipient, QByteArray("8.8.8.8"));
    QVERIFY(w->edMessages->lines().isEmpty());
    const QString mismatch = NoteMismatch(w, GoneNote(QStringLiteral("8.8.8.8")));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void tst_client::receivedMessages_data()
{
    QTest::addColumn<QByteArrayList>("commands");
    QTest::addColumn<QStringList>("lines");

    // A heading is written when the sender differs from the last one, so the second message from
    // the same sender adds only its text.
    QTest::newRow("one heading per sender") << QByteArrayList{"msg 10.0.0.5 hi there", "msg 10.0.0.5 again"}
                                            << QStringList{"  From 10.0.0.5:", "hi there", "again"};
    QTest::newRow("new sender") << QByteArrayList{"msg 10.0.0.5 a", "msg 10.0.0.6 b"}
                                << QStringList{"  From 10.0.0.5:", "a", "  From 10.0.0.6:", "b"};
    // Four characters are dropped whatever the fourth one is. Here that is the 1 after "msg", so
    // the sender starts with 0.
    QTest::newRow("no space after keyword") << QByteArrayList{"msg10.0.0.5 hi"} << QStringList{"  From 0.0.0.5:", "hi"};
    // With no second space there is nothing to divide, so all of it counts as text and the sender
    // is empty. The last sender is empty too at this point, so the two match and no heading is
    // written.
    QTest::newRow("no text: empty sender, no heading") << QByteArrayList{"msg 10.0.0.5"} << QStringList{"10.0.0.5"};
    QTest::newRow("empty text") << QByteArrayList{"msg 10.0.0.5 "} << QStringList{"  From 10.0.0.5:", ""};
    // Only the first space after the sender separates; later ones belong to the text, including
    // the one at its end.
    QTest::newRow("spaces kept") << QByteArrayList{"msg 10.0.0.5 a  b "} << QStringList{"  From 10.0.0.5:", "a  b "};
    QTest::newRow("markup shown as is") << QByteArrayList{"msg 10.0.0.5 <b>hi</b>"}
                                        << QStringList{"  From 10.0.0.5:", "<b>hi</b>"};
    // CR LF and a lone LF each count as one break, so the text becomes three lines, all under one
    // heading.
    QTest::newRow("line breaks") << QByteArrayList{"msg 10.0.0.5 a\r\nb\nc"}
                                 << QStringList{"  From 10.0.0.5:", "a", "b", "c"};
    // The literal is split before the last letter because a hex escape takes in every hex digit
    // after it: \x9f followed directly by e would be read as a single escape.
    QTest::newRow("utf-8") << QByteArrayList{"msg 10.0.0.5 gr\xc3\xbc\xc3\x9f"
                                             "e"}
                           << QStringList{"  From 10.0.0.5:", QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                                                                "e")};
    // Bytes that are not valid UTF-8 are replaced as QString::fromUtf8 replaces them, and the rest
    // of the text survives.
    QTest::newRow("invalid utf-8") << QByteArrayList{"msg 10.0.0.5 \xff\xfe ok"}
                                   << QStringList{"  From 10.0.0.5:", QString::fromUtf8("\xff\xfe ok")};
    // Keywords are matched by case, and a read shorter than a keyword is ignored just as an
    // unknown one is.
    QTest::newRow("not a command") << QByteArrayList{"hello", "Msg 10.0.0.5 x", "ms", "LIST 1"} << QStringList{};
}

void tst_client::receivedMessages()
{
    QFETCH(QByteArrayList, commands);
    QFETCH(QStringList, lines);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    for (const QByteArray &command : commands)
        QVERIFY2(deliver(w, server, command), command.constData());
    QCOMPARE(w->edMessages->lines(), lines);
    QVERIFY(w->bConnected);
    QVERIFY(m_boxes->boxes.isEmpty());
    QVERIFY(server.received.isEmpty());
}

// One peer's long word or flood of line breaks: every byte stands in its line,
// a paint lays out no more than the rows in view, and the view holds the bytes
// and a few more per line.
void tst_client::floodFromOnePeer_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("lines");

    // Each message fits one segment on loopback, so it arrives as one read.
    const QByteArray word(60000, 'w');
    QTest::newRow("one unbroken word") << word << QStringList{QString::fromLatin1(word)};
    // A break ends its line and does not open another: 60000 line feeds make 60000 empty lines,
    // not 60001.
    QTest::newRow("line feeds") << QByteArray(60000, '\n') << QStringList(60000, QString());
    // The same 60000 bytes hold half as many lines, because each pair counts once.
    QTest::newRow("CR LF pairs") << QByteArray("\r\n").repeated(30000) << QStringList(30000, QString());
}

void tst_client::floodFromOnePeer()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, lines);
    constexpr int Rounds = 3;

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    ConversationView *view = w->edMessages;
    QScrollBar *bar = view->verticalScrollBar();
    const auto paintOnce = [view]
    {
        // The counter runs on over the view's life, so one paint is the difference around it.
        // repaint() draws before it returns, whereas update() would only schedule a paint.
        const qint64 before = view->paintedCharacters();
        view->viewport()->repaint();
        return view->paintedCharacters() - before;
    };

    // Painted as it arrives, where the reader follows and halfway up: each
    // paint hands the painter a screenful at most, however much came before.
    QStringList expected{"  From 10.0.0.2:"};
    for (int round = 0; round < Rounds; ++round)
    {
        QVERIFY(deliver(w, server, "msg 10.0.0.2 " + text));
        // All rounds come from one sender, so there is a single heading. The line feed row ends
        // with 1 + 3 * 60000 = 180001 lines.
        expected += lines;
        QTRY_COMPARE(view->lineCount(), expected.size());
        QCOMPARE(bar->value(), bar->maximum());
        // The division gives the whole rows in the viewport, and 2 more allow for rows cut at the
        // top and bottom. A height of 205 with a spacing of 20 gives 10 + 2 = 12 rows, each
        // counted at its full width.
        const qint64 screenful =
            qint64(view->viewport()->height() / view->fontMetrics().lineSpacing() + 2) * view->columnsPerRow();
        const qint64 atEnd = paintOnce();
        bar->setValue(bar->maximum() / 2);
        const qint64 halfway = paintOnce();
        // Back to the end, because the next round expects the view to follow new text, and a
        // reader halfway up would not be followed.
        bar->setValue(bar->maximum());
        QVERIFY2(atEnd <= screenful && halfway <= screenful,
                 qPrintable(QStringLiteral("round %1: %2 and %3 characters for a screen of %4")
                                .arg(round)
                                .arg(atEnd)
                                .arg(halfway)
                                .arg(screenful)));
    }
    QCOMPARE(view->lines(), expected);
    QCOMPARE(bar->value(), bar->maximum());
    const qint64 painted = paintOnce();
    const int rowsInView = view->viewport()->height() / view->fontMetrics().lineSpacing() + 2;
    QVERIFY2(painted <= qint64(rowsInView) * view->columnsPerRow(), qPrintable(QString::number(painted)));

    const qsizetype held = view->memoryUse();
    // Allows two bytes for each byte of text, 12 for each line and 64 KiB on top. For the unbroken
    // word, with 4 lines, that is 360000 + 48 + 65536 = 425584.
    const qsizetype allowed = 2 * Rounds * text.size() + 12 * view->lineCount() + 65536;
    QVERIFY2(held <= allowed, qPrintable(QStringLiteral("%1 bytes held, %2 allowed").arg(held).arg(allowed)));
}

void tst_client::sendingWritesHeadingsAndCommand()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2 10.0.0.3"));
    // One letter outside ASCII and two spaces in a row show that the text leaves as UTF-8 and with
    // its spacing kept.
    const QString text = QString::fromUtf8("h\xc3\xa9llo  x");

    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.2")));
    w->edMessage->setText(text);
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    // The edit keeps its text after sending, so a second click sends the same again. It goes to
    // the same recipient and therefore writes no second heading.
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.3")));
    QTest::mouseClick(w->btSend, Qt::LeftButton);

    QCOMPARE(w->edMessages->lines(), (QStringList{"  To 10.0.0.2:", text, text, "  To 10.0.0.3:", text}));
    QCOMPARE(w->edMessage->text(), text);
    const QByteArray bytes = text.toUtf8();
    // Commands follow each other in the stream without a separator. The compare is retried because
    // the bytes reach the fixture only as the loop turns.
    QTRY_COMPARE(server.received, "msg 10.0.0.2 " + bytes + "msg 10.0.0.2 " + bytes + "msg 10.0.0.3 " + bytes);
}

void tst_client::directionChangesWriteHeadings()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.5"));
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.5")));

    w->edMessage->setText(QStringLiteral("a"));
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    // The reply comes from the very peer that was written to. It still gets a From heading, and
    // the next message a To heading again, so a change of direction counts like a change of
    // partner.
    QVERIFY(deliver(w, server, "msg 10.0.0.5 b"));
    w->edMessage->setText(QStringLiteral("c"));
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    // No sender: equal to the emptied one, so the line stands under the To heading.
    QVERIFY(deliver(w, server, "msg 10.0.0.5"));

    QCOMPARE(w->edMessages->lines(),
             (QStringList{"  To 10.0.0.5:", "a", "  From 10.0.0.5:", "b", "  To 10.0.0.5:", "c", "10.0.0.5"}));
    QTRY_COMPARE(server.received, QByteArray("msg 10.0.0.5 amsg 10.0.0.5 c"));
}

void tst_client::nothingSentWithoutRecipientOrText_data()
{
    QTest::addColumn<QString>("select"); // empty: no row chosen
    QTest::addColumn<bool>("deselect");
    QTest::addColumn<QString>("text");

    QTest::addColumn<bool>("hint"); // Send tells the user to choose a recipient

    QTest::newRow("no recipient") << "" << false << "hi" << true;
    QTest::newRow("no recipient, no text") << "" << false << "" << true;
    QTest::newRow("no text") << "10.0.0.2" << false << "" << false;
    QTest::newRow("selection cleared") << "10.0.0.2" << true << "hi" << true;
}

void tst_client::nothingSentWithoutRecipientOrText()
{
    QFETCH(QString, select);
    QFETCH(bool, deselect);
    QFETCH(QString, text);
    QFETCH(bool, hint);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2 10.0.0.3"));
    if (!select.isEmpty())
        QVERIFY(SelectRow(w->lbClients, select));
    if (deselect)
        w->lbClients->clearSelection();
    w->edMessage->setText(text);
    QVERIFY(NoteMismatch(w, QString()).isEmpty());
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    QVERIFY(w->edMessages->lines().isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());
    const QString note = hint ? ChooseNote : QString();
    QVERIFY2(NoteMismatch(w, note).isEmpty(), qPrintable(NoteMismatch(w, note)));
    QCOMPARE(w->announcer->current() == ChooseNote, hint);
    // It holds while nothing is chosen, a new roster included.
    QVERIFY(deliver(w, server, "list 10.0.0.3 10.0.0.2"));
    QVERIFY2(NoteMismatch(w, note).isEmpty(), qPrintable(NoteMismatch(w, note)));

    // A message sent after it is the first thing the server gets.
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.3")));
    QVERIFY(NoteMismatch(w, QString()).isEmpty());
    w->edMessage->setText(QStringLiteral("probe"));
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    QTRY_COMPARE(server.received, QByteArray("msg 10.0.0.3 probe"));
}

void tst_client::recipientAcrossRebuilds_data()
{
    // After 10.0.0.3 was chosen from "list 10.0.0.2 10.0.0.3", rosters come,
    // each one read.
    QTest::addColumn<QByteArrayList>("rosters");
    QTest::addColumn<int>("chosenRow"); // the one row that looks chosen, -1: none
    QTest::addColumn<bool>("gone");     // the note says the recipient is not listed

    QTest::newRow("still listed, at another place") << QByteArrayList{"list 10.0.0.4 10.0.0.3 10.0.0.2"} << 1 << false;
    QTest::newRow("listed twice: the first") << QByteArrayList{"list 10.0.0.2 10.0.0.3 10.0.0.3"} << 1 << false;
    QTest::newRow("a row that only starts like it") << QByteArrayList{"list 10.0.0.33 10.0.0.2"} << -1 << true;
    QTest::newRow("gone") << QByteArrayList{"list 10.0.0.4"} << -1 << true;
    QTest::newRow("nobody listed") << QByteArrayList{"list"} << -1 << true;
    QTest::newRow("gone, then back") << QByteArrayList{"list 10.0.0.4", "list 10.0.0.3 10.0.0.4"} << 0 << false;
    QTest::newRow("gone and back in one read") << QByteArrayList{"list 10.0.0.4list 10.0.0.4 10.0.0.3"} << 1 << false;
    QTest::newRow("back and gone in one read") << QByteArrayList{"list 10.0.0.3list 10.0.0.4"} << -1 << true;
}

// The row that receives is the row that looks chosen: a rebuild selects the
// recipient's row again, and says so plainly when it has none; Send goes on
// to the choice either way. The choice itself never changes with a rebuild.
void tst_client::recipientAcrossRebuilds()
{
    QFETCH(QByteArrayList, rosters);
    QFETCH(int, chosenRow);
    QFETCH(bool, gone);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2 10.0.0.3"));
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.3")));
    QVERIFY(NoteMismatch(w, QString()).isEmpty());

    QSignalSpy selectionChanges(w->lbClients, &QListWidget::itemSelectionChanged);
    for (const QByteArray &roster : rosters)
        QVERIFY(deliver(w, server, roster));
    QCOMPARE(selectionChanges.count(), 0);
    QCOMPARE(w->sRecipient, QByteArray("10.0.0.3"));
    QList<int> selected;
    for (const QListWidgetItem *item : w->lbClients->selectedItems())
        selected << w->lbClients->row(item);
    QCOMPARE(selected, chosenRow < 0 ? QList<int>{} : QList<int>{chosenRow});
    // The keyboard goes on from the row that looks chosen.
    QCOMPARE(w->lbClients->currentRow(), chosenRow);
    const QString note = gone ? GoneNote(QStringLiteral("10.0.0.3")) : QString();
    const QString mismatch = NoteMismatch(w, note);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // The window is active: a screen reader hears the note as it appears.
    if (gone)
        QCOMPARE(w->announcer->current(), note);

    w->edMessage->setText(QStringLiteral("still there?"));
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    QCOMPARE(w->edMessages->lines(), (QStringList{"  To 10.0.0.3:", "still there?"}));
    QTRY_COMPARE(server.received, QByteArray("msg 10.0.0.3 still there?"));

    // Choosing another row, or a disconnect, leaves nothing to say.
    if (gone)
    {
        QVERIFY(deliver(w, server, "list 10.0.0.4 10.0.0.5"));
        QVERIFY(NoteMismatch(w, note).isEmpty());
        QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.5")));
        QVERIFY2(NoteMismatch(w, QString()).isEmpty(), qPrintable(NoteMismatch(w, QString())));
        QVERIFY(deliver(w, server, "list 10.0.0.4"));
        QVERIFY(NoteMismatch(w, GoneNote(QStringLiteral("10.0.0.5"))).isEmpty());
    }
    QTest::mouseClick(w->btConnect, Qt::LeftButton);
    QVERIFY(!w->bConnected);
    QVERIFY2(NoteMismatch(w, QString()).isEmpty(), qPrintable(NoteMismatch(w, QString())));
}

void tst_client::gluedCommandsEachHandled_data()
{
    // One write of the scripted server, so one read of the window, after "list 10.0.0.9".
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("rows");  // the roster afterwards (while the box is open, for "bye")
    QTest::addColumn<QStringList>("lines"); // the conversation afterwards
    QTest::addColumn<bool>("bye");

    const QString from2 = QStringLiteral("  From 10.0.0.2:");
    QTest::newRow("roster, then a message")
        << QByteArray("list 10.0.0.2 10.0.0.3msg 10.0.0.3 hi") << QStringList{"10.0.0.2", "10.0.0.3"}
        << QStringList{"  From 10.0.0.3:", "hi"} << false;
    QTest::newRow("roster, then bye") << QByteArray("list 10.0.0.2 10.0.0.3bye") << QStringList{"10.0.0.2", "10.0.0.3"}
                                      << QStringList{} << true;
    QTest::newRow("list with nothing after, then a message")
        << QByteArray("listmsg 10.0.0.2 hi") << QStringList{} << QStringList{from2, "hi"} << false;
    QTest::newRow("rosters glued: the last stands") << QByteArray("list 10.0.0.2list 10.0.0.3 10.0.0.2list 10.0.0.4")
                                                    << QStringList{"10.0.0.4"} << QStringList{} << false;
    QTest::newRow("roster, then a message that holds a roster")
        << QByteArray("list 10.0.0.2msg 10.0.0.2 hilist 10.0.0.5") << QStringList{"10.0.0.2"}
        << QStringList{from2, "hilist 10.0.0.5"} << false;
    // A text may hold any byte: what follows a message is its text.
    QTest::newRow("two messages stay one") << QByteArray("msg 10.0.0.2 onemsg 10.0.0.3 two") << QStringList{"10.0.0.9"}
                                           << QStringList{from2, "onemsg 10.0.0.3 two"} << false;
    QTest::newRow("bye behind a message stays text")
        << QByteArray("msg 10.0.0.2 hibye") << QStringList{"10.0.0.9"} << QStringList{from2, "hibye"} << false;
}

// Commands that reach the window in one read are each handled, in order:
// nothing becomes a junk row, and no message is lost behind a roster.
void tst_client::gluedCommandsEachHandled()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, lines);
    QFETCH(bool, bye);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.9"));
    QStringList rowsWhileOpen;
    m_boxes->whileOpen = [&](const ShownBox &) { rowsWhileOpen = Rows(w->lbClients); };

    QSignalSpy received(w->ltcpClient, &TcpComponent::OnReceive);
    QVERIFY(deliver(w, server, data));
    QCOMPARE(received.count(), 1);
    QCOMPARE(w->edMessages->lines(), lines);
    QCOMPARE(w->bConnected, !bye);
    if (bye)
    {
        QCOMPARE(m_boxes->boxes.size(), 1);
        QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Network problem"));
        QCOMPARE(rowsWhileOpen, rows);
        QCOMPARE(w->lbClients->count(), 0);
    }
    else
    {
        QVERIFY(m_boxes->boxes.isEmpty());
        QCOMPARE(Rows(w->lbClients), rows);
    }
    QVERIFY(server.received.isEmpty());
}

// The client's own address, as the server sees it, is marked "you" for the
// eye and for a screen reader; the row's text stays the address Send uses.
void tst_client::ownRowIsMarkedYou()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    const QString own = QString::fromLatin1(ClientSource);
    const QString other = QStringLiteral("127.0.1.4"); // as long as the own address
    QVERIFY(deliver(w, server, "list " + other.toLatin1() + ' ' + own.toLatin1() + " 127.0.1.33 " + own.toLatin1()));

    const QStringList rows{other, own, QStringLiteral("127.0.1.33"), own};
    QCOMPARE(Rows(w->lbClients), rows);
    QCOMPARE(AccessibleRows(w->lbClients, QAccessible::Name), rows);
    QCOMPARE(AccessibleRows(w->lbClients, QAccessible::Description), (QStringList{"", "you", "", "you"}));
    // Drawn wider than a row of the same length: bold, with "(you)" after it.
    QStyleOptionViewItem option;
    option.initFrom(w->lbClients);
    const QAbstractItemModel *model = w->lbClients->model();
    const int plain = w->lbClients->itemDelegate()->sizeHint(option, model->index(0, 0)).width();
    const int marked = w->lbClients->itemDelegate()->sizeHint(option, model->index(1, 0)).width();
    QVERIFY2(marked > plain + w->fontMetrics().horizontalAdvance(QStringLiteral("(you)")),
             qPrintable(QStringLiteral("%1 against %2").arg(marked).arg(plain)));

    // Choosing it sends to the address itself.
    QVERIFY(SelectRow(w->lbClients, own));
    QCOMPARE(w->sRecipient, own.toLatin1());
    w->edMessage->setText(QStringLiteral("me"));
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    QTRY_COMPARE(server.received, "msg " + own.toLatin1() + " me");
    QCOMPARE(w->edMessages->lines(), (QStringList{"  To " + own + ':', "me"}));
}

// A message longer than a line edit's usual limit leaves whole.
void tst_client::longMessageSentWhole()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.2")));
    // QLineEdit stops at 32767 characters by default, so 40000 would be cut short unless the
    // window raises the limit.
    const QByteArray text(40000, 'x');
    w->edMessage->setText(QString::fromLatin1(text));
    QTest::mouseClick(w->btSend, Qt::LeftButton);
    // The 13 bytes are "msg" with its space, 4, an address of 8 characters and one more space. The
    // size is awaited first because the message may arrive in several reads; the content is
    // compared once it is complete.
    QTRY_COMPARE(server.received.size(), qsizetype(13 + text.size()));
    QCOMPARE(server.received, "msg 10.0.0.2 " + text);
}

// ---- the end of a connection ------------------------------------------------------

void tst_client::byeFromServerResetsAfterTheBox()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.2")));
    QVERIFY(deliver(w, server, "msg 10.0.0.2 hi"));
    w->edMessage->setText(QStringLiteral("draft"));
    const QString ip = w->edServerIP->text();
    const QString port = w->edServerPort->text();

    // A real box, shown from inside the network handler: note what the window
    // shows while it is open, then close it.
    m_boxes.reset();
    QString caption, text;
    bool connectedWhileOpen = false;
    // The open box runs an event loop of its own inside the network handler, and this timer fires
    // in that loop. Code placed after the send would not get to run until the box was closed.
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this,
            [&]
            {
                auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                // An empty caption means no box has been handled yet, so only the first one is
                // read and accepted.
                if (!box || !caption.isEmpty())
                    return;
                caption = box->windowTitle();
                text = box->text();
                // A client still connected and still showing its one row proves that the reset
                // waits for the box to be closed.
                connectedWhileOpen = w->bConnected && w->lbClients->count() == 1;
                box->accept();
            });
    poll.start();
    // The wait is for the caption, not for OnReceive through deliver(), because the handler does
    // not return while the box is open.
    server.send("bye");
    QTRY_VERIFY(!caption.isEmpty());
    poll.stop();
    QCOMPARE(caption, QStringLiteral("Network problem"));
    QCOMPARE(text, QStringLiteral("QuilletServer closed the connection"));
    QVERIFY(connectedWhileOpen);

    // Accepting the box only ends its loop; the reset follows once the handler goes on, hence the
    // retry.
    QTRY_VERIFY(!w->bConnected);
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->shClientStatus->brushColor(), clRed);
    QVERIFY(!w->btSend->isEnabled());
    QCOMPARE(w->lbClients->count(), 0);
    QVERIFY(w->edMessages->lines().isEmpty());
    QCOMPARE(w->edMessage->text(), QString());
    // The reset clears the roster, the conversation and the draft, but keeps the address, the port
    // and the last recipient.
    QCOMPARE(w->edServerIP->text(), ip);
    QCOMPARE(w->edServerPort->text(), port);
    QCOMPARE(w->sRecipient, QByteArray("10.0.0.2"));

    // The connection ended with the conversation: the client closed it without
    // a word, so a server that goes on sending ("bye" after "bye") reaches
    // nothing and opens no further box.
    QTRY_VERIFY(server.closed);
    QVERIFY(server.received.isEmpty());
    // The recorder is back before anything more is sent, so an unexpected second box would be
    // counted instead of standing open.
    m_boxes = std::make_unique<BoxRecorder>();
    for (int i = 0; i < 20 && server.conn && server.conn->state() == QAbstractSocket::ConnectedState; ++i)
        server.send("bye");
    QTest::qWait(100);
    QVERIFY(m_boxes->boxes.isEmpty());
    QVERIFY(!w->bConnected);
    QCOMPARE(w->ltcpClient->clientConnection(), nullptr);
}

void tst_client::onlyExactByeResets_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("capital") << QByteArray("Bye");
    QTest::newRow("trailing space") << QByteArray("bye ");
    QTest::newRow("leading space") << QByteArray(" bye");
    QTest::newRow("byebye") << QByteArray("byebye");
}

void tst_client::onlyExactByeResets()
{
    QFETCH(QByteArray, data);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));
    QVERIFY(deliver(w, server, data));
    QVERIFY(w->bConnected);
    QCOMPARE(w->btConnect->text(), QStringLiteral("Disconnect"));
    QCOMPARE(Rows(w->lbClients), QStringList{"10.0.0.2"});
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_client::serverEndWithoutByeResets_data()
{
    QTest::addColumn<bool>("reset");
    // The server program crashed or was killed: the kernel closes its socket.
    QTest::newRow("close") << false;
    QTest::newRow("reset") << true;
}

// A server that ends without "bye" ends the conversation as its "bye" does:
// the box, then the disconnected look, and Connect works again.
void tst_client::serverEndWithoutByeResets()
{
    QFETCH(bool, reset);

    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));
    QVERIFY(deliver(w, server, "msg 10.0.0.2 hi"));

    if (reset)
    {
        const linger l{1, 0};
        QCOMPARE(::setsockopt(server.conn->socketDescriptor(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l),
                              sizeof l),
                 0);
        server.conn->abort();
    }
    else
    {
        server.conn->disconnectFromHost();
    }

    QTRY_VERIFY(!w->bConnected);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().kind, BoxKind::Warning);
    QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Network problem"));
    QCOMPARE(m_boxes->boxes.first().text, QStringLiteral("QuilletServer closed the connection"));
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->shClientStatus->brushColor(), clRed);
    QVERIFY(!w->btSend->isEnabled());
    QCOMPARE(w->lbClients->count(), 0);
    QVERIFY(w->edMessages->lines().isEmpty());
    QCOMPARE(w->ltcpClient->clientConnection(), nullptr);

    QTest::mouseClick(w->btConnect, Qt::LeftButton);
    QTRY_VERIFY(w->bConnected && server.accepted == 2);
    QCOMPARE(m_boxes->boxes.size(), 1);
}

// A server whose machine vanishes (no FIN, no reset: its packets are dropped
// in this private network namespace) is found out by keep-alive: the reason
// in the error box, then the disconnected look.
void tst_client::vanishedServerIsNoticed()
{
    if (qEnvironmentVariable("QUILLET_NETNS") != QLatin1String("1"))
        QSKIP("needs a private network namespace: ctest -R tst_client_netns");
    // The server on an address of its own, so only its packets are dropped.
    ScriptedServer server;
    server.listener.close();
    QVERIFY(server.listener.listen(QHostAddress(QStringLiteral("127.0.2.1")), 0));
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    // Short timings: seconds rather than the two minutes a real one takes.
    NetLinkOptions options = w->ltcpClient->linkOptions();
    options.keepAliveIdleSecs = 1;
    options.keepAliveIntervalSecs = 1;
    options.keepAliveCount = 2;
    options.userTimeoutMs = 2000;
    w->ltcpClient->setLinkOptions(options);
    SetAddress(w, QStringLiteral("127.0.2.1"), QString::number(server.port()));
    QTest::mouseClick(w->btConnect, Qt::LeftButton);
    QTRY_VERIFY(w->bConnected && server.conn);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));

    const auto nft = [](const QString &script)
    {
        QProcess p;
        p.start(QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")});
        p.write(script.toUtf8());
        p.closeWriteChannel();
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QVERIFY(nft(QStringLiteral("table ip vanish {\n chain in {\n type filter hook input priority 0;\n"
                               "  ip saddr 127.0.2.1 drop\n  ip daddr 127.0.2.1 drop\n }\n}\n")));
    const auto reappear = qScopeGuard([&] { nft(QStringLiteral("delete table ip vanish\n")); });

    QTRY_VERIFY_WITH_TIMEOUT(!w->bConnected, 20000);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().kind, BoxKind::Error);
    QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Network error"));
    // The reason is the engine's own words ("Connection timed out").
    const QString text = m_boxes->boxes.first().text;
    const QString prefix = QStringLiteral("QuilletClient returned the error message: ");
    const QString where = QStringLiteral(" (127.0.2.1 port %1)").arg(server.port());
    QVERIFY2(text.startsWith(prefix) && text.endsWith(where) && text.size() > prefix.size() + where.size(),
             qPrintable(text));
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->shClientStatus->brushColor(), clRed);
    QVERIFY(!w->btSend->isEnabled());
    QCOMPARE(w->lbClients->count(), 0);
    QCOMPARE(w->ltcpClient->clientConnection(), nullptr);
}

void tst_client::disconnectSaysByeAndResets()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.2"));
    QVERIFY(deliver(w, server, "msg 10.0.0.2 hi"));
    w->edMessage->setText(QStringLiteral("draft"));

    QTest::mouseClick(w->btConnect, Qt::LeftButton);
    // The window is reset within the click itself, so these checks need no wait. Only the server's
    // view further down has to be awaited.
    QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
    QCOMPARE(w->shClientStatus->brushColor(), clRed);
    QVERIFY(!w->bConnected);
    QVERIFY(!w->btSend->isEnabled());
    QCOMPARE(w->lbClients->count(), 0);
    QVERIFY(w->edMessages->lines().isEmpty());
    QCOMPARE(w->edMessage->text(), QString());
    QCOMPARE(w->edServerIP->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(w->edServerPort->text(), QString::number(server.port()));

    // The fixture reads what is left before it sets closed, so once the flag is up the record is
    // complete and can be compared directly.
    QTRY_VERIFY(server.closed);
    QCOMPARE(server.received, QByteArray("bye"));
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_client::exitMenu_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("byKey"); // Ctrl+Q rather than the menu
    QTest::newRow("connected") << true << false;
    QTest::newRow("disconnected") << false << false;
    QTest::newRow("connected, Ctrl+Q") << true << true;
    QTest::newRow("disconnected, Ctrl+Q") << false << true;
}

void tst_client::exitMenu()
{
    QFETCH(bool, connected);
    QFETCH(bool, byKey);

    ScriptedServer server;
    TfQuilletClient *w = connected ? connectedClient(server) : openClient();
    QVERIFY(w);
    // The shortcut is sent to the message edit, the place where a user is likely to be typing, and
    // must work from there too.
    if (byKey)
        QTest::keyClick(w->edMessage, Qt::Key_Q, Qt::ControlModifier);
    else
        w->mClientExit->trigger();
    QVERIFY(!w->isVisible());
    if (connected)
    {
        // The window is hidden but still owned by m_clients, so its connection can finish sending
        // while this wait turns the loop.
        QTRY_VERIFY(server.closed);
        QCOMPARE(server.received, QByteArray("bye"));
    }
    QCOMPARE(server.accepted, connected ? 1 : 0);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_client::everyWayOutSaysBye_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("connected");
    // What the window shows afterwards: closed, or open and disconnected.
    QTest::addColumn<bool>("stays");

    // The window manager's close (the close button, Alt+F4) closes the window.
    QTest::newRow("window closed") << "close" << true << false;
    QTest::newRow("window closed, disconnected") << "close" << false << false;
#ifdef Q_OS_UNIX
    // Windows has no such signals to send or watch.
    QTest::newRow("SIGTERM") << "SIGTERM" << true << false;
    QTest::newRow("SIGINT") << "SIGINT" << true << false;
    QTest::newRow("SIGHUP") << "SIGHUP" << true << false;
    QTest::newRow("SIGTERM, disconnected") << "SIGTERM" << false << false;
#endif
    QTest::newRow("application quits") << "quit" << true << true;
    // The logout may still be cancelled: the window stays, disconnected.
    QTest::newRow("session ends") << "session" << true << true;
    QTest::newRow("session ends, disconnected") << "session" << false << true;
    // Two ways out in a row: one "bye".
    QTest::newRow("window closed, then the application quits") << "close+quit" << true << false;
}

// However the program ends while connected, the server hears "bye" once, and
// the connection closes; while disconnected, nothing is sent.
void tst_client::everyWayOutSaysBye()
{
    QFETCH(QString, way);
    QFETCH(bool, connected);
    QFETCH(bool, stays);

    ScriptedServer server;
    TfQuilletClient *w = connected ? connectedClient(server) : openClient();
    QVERIFY(w);
    StopSignals stopSignals;
    connect(&stopSignals, &StopSignals::stopRequested, qApp, &QApplication::closeAllWindows);
#ifdef Q_OS_UNIX
    QVERIFY(stopSignals.isWatching());
#endif

    const auto quit = [] { QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection)); };
    if (way.startsWith(QLatin1String("SIG")))
    {
#ifdef Q_OS_UNIX
        const int number = way == QLatin1String("SIGTERM") ? SIGTERM : way == QLatin1String("SIGINT") ? SIGINT : SIGHUP;
        QCOMPARE(::kill(::getpid(), number), 0);
#endif
    }
    else if (way.startsWith(QLatin1String("close")))
    {
        QVERIFY(w->close());
        if (way.endsWith(QLatin1String("quit")))
            quit();
    }
    else if (way == QLatin1String("quit"))
    {
        quit();
    }
    else
    {
        w->SessionEnding();
    }

    QTRY_COMPARE(w->isVisible(), stays);
    if (connected)
    {
        QTRY_VERIFY(server.closed);
        QCOMPARE(server.received, QByteArray("bye"));
    }
    QCOMPARE(server.accepted, connected ? 1 : 0);
    QCOMPARE(w->ltcpClient->clientConnection(), nullptr);
    if (way == QLatin1String("session"))
    {
        QCOMPARE(w->btConnect->text(), QStringLiteral("Connect"));
        QVERIFY(!w->bConnected);
    }
    QVERIFY(m_boxes->boxes.isEmpty());
}

// A "bye" queued behind a long message to a server that is slow to read still
// leaves before the program ends: the window goes, and then the process would.
void tst_client::byeBehindALongMessageLeavesBeforeTheEnd()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    // The server stops reading until told otherwise; the client's kernel
    // buffers fill, then its own queue.
    server.holdReading(true);
    const QByteArray chunk(256 * 1024, 'x');
    int chunks = 0;
    const TcpConnection *connection = w->ltcpClient->clientConnection();
    for (; chunks < 64 && connection->bytesToWrite() == 0; ++chunks)
    {
        QCOMPARE(w->ltcpClient->send(MsgCommand("10.0.0.2", chunk)), qint64(chunk.size() + 13));
        QTest::qWait(0);
    }
    QVERIFY2(connection->bytesToWrite() > 0, "the kernel took everything");

    QVERIFY(w->close());
    // The server reads again while the program is on its way out.
    server.holdReading(false);
    QVERIFY(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    m_clients.clear();

    QByteArray expected;
    for (int i = 0; i < chunks; ++i)
        expected += MsgCommand("10.0.0.2", chunk);
    expected += "bye";
    QTRY_VERIFY_WITH_TIMEOUT(server.closed, 20000);
    QCOMPARE(server.received.size(), expected.size());
    QVERIFY(server.received == expected);
    QVERIFY(m_boxes->boxes.isEmpty());
}

// Connect, choose a recipient, send and disconnect with the keyboard alone:
// the row that looks chosen is the one the message goes to.
void tst_client::keyboardOnly()
{
    ScriptedServer server;
    TfQuilletClient *w = openClient();
    QVERIFY(w);
    SetAddress(w, QStringLiteral("127.0.0.1"), QString::number(server.port()));
    w->btConnect->setFocus();
    QTest::keyClick(w->btConnect, Qt::Key_Return);
    QTRY_VERIFY(w->bConnected && server.conn);
    QVERIFY(deliver(w, server, "list 10.0.0.2 10.0.0.3"));

    // Enter sends nothing while no recipient is chosen, and says where to choose one.
    w->edMessage->setFocus();
    QTest::keyClicks(w->edMessage, QStringLiteral("hi"));
    QTest::keyClick(w->edMessage, Qt::Key_Return);
    QCOMPARE(w->announcer->current(), ChooseNote);

    // Tab into the roster: nothing looks chosen yet; each arrow key chooses.
    w->btConnect->setFocus();
    QTest::keyClick(w->btConnect, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->lbClients);
    QCOMPARE(w->lbClients->currentRow(), -1);
    QVERIFY(w->lbClients->selectedItems().isEmpty());
    QTest::keyClick(w->lbClients, Qt::Key_Down);
    QCOMPARE(w->lbClients->currentRow(), 0);
    QCOMPARE(w->sRecipient, QByteArray("10.0.0.2"));
    QTest::keyClick(w->lbClients, Qt::Key_Down);
    QCOMPARE(w->lbClients->currentItem()->text(), QStringLiteral("10.0.0.3"));
    QVERIFY(w->lbClients->currentItem()->isSelected());
    QCOMPARE(w->sRecipient, QByteArray("10.0.0.3"));

    // Enter in the message edit sends, and on a focused Send too.
    QTest::keyClick(w->lbClients, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->edMessage);
    QTest::keyClick(w->edMessage, Qt::Key_Return);
    QTest::keyClick(w->edMessage, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w->btSend);
    QTest::keyClick(w->btSend, Qt::Key_Enter);
    QTRY_COMPARE(server.received, QByteArray("msg 10.0.0.3 himsg 10.0.0.3 hi"));
    QCOMPARE(w->edMessages->lines(), (QStringList{"  To 10.0.0.3:", "hi", "hi"}));

    // A new roster keeps the chosen row in view and in the keyboard's hands:
    // Up goes on from it.
    QVERIFY(deliver(w, server, "list 10.0.0.4 10.0.0.3 10.0.0.2"));
    QCOMPARE(w->lbClients->currentRow(), 1);
    QVERIFY(w->lbClients->item(1)->isSelected());
    w->lbClients->setFocus();
    QTest::keyClick(w->lbClients, Qt::Key_Up);
    QCOMPARE(w->sRecipient, QByteArray("10.0.0.4"));

    // Enter on the focused Disconnect says "bye".
    w->btConnect->setFocus();
    QTest::keyClick(w->btConnect, Qt::Key_Return);
    QTRY_VERIFY(server.closed);
    QCOMPARE(server.received, QByteArray("msg 10.0.0.3 himsg 10.0.0.3 hibye"));
    QVERIFY(!w->bConnected);
    QVERIFY(m_boxes->boxes.isEmpty());
}

// ---- end to end -------------------------------------------------------------------

void tst_client::endToEndThroughServer()
{
    TfQuilletServer serverWindow;
    serverWindow.show();
    Activate(&serverWindow);
    const quint16 port = FreePort();
    serverWindow.edServerIP->setText(QStringLiteral("127.0.0.1"));
    serverWindow.edServerPort->setText(QString::number(port));
    QTest::mouseClick(serverWindow.btStart, Qt::LeftButton);
    QCOMPARE(serverWindow.shServerStatus->brushColor(), clLime);

    TfQuilletClient *a = openClient("127.0.1.11");
    QVERIFY(a);
    SetAddress(a, QStringLiteral("127.0.0.1"), QString::number(port));
    QTest::mouseClick(a->btConnect, Qt::LeftButton);
    QTRY_COMPARE(Rows(a->lbClients), QStringList{"127.0.1.11"});

    TfQuilletClient *b = openClient("127.0.1.12");
    QVERIFY(b);
    SetAddress(b, QStringLiteral("127.0.0.1"), QString::number(port));
    QTest::mouseClick(b->btConnect, Qt::LeftButton);
    const QStringList both{"127.0.1.12", "127.0.1.11"};
    QTRY_COMPARE(Rows(b->lbClients), both);
    QTRY_COMPARE(Rows(a->lbClients), both);
    QCOMPARE(ListRows(serverWindow.lbClients), both);
    // Each marks its own address as the server sees it.
    QCOMPARE(AccessibleRows(a->lbClients, QAccessible::Description), (QStringList{"", "you"}));
    QCOMPARE(AccessibleRows(b->lbClients, QAccessible::Description), (QStringList{"you", ""}));

    QVERIFY(SelectRow(a->lbClients, QStringLiteral("127.0.1.12")));
    a->edMessage->setText(QStringLiteral("See you at noon"));
    QTest::mouseClick(a->btSend, Qt::LeftButton);
    QTRY_COMPARE(b->edMessages->lines(), (QStringList{"  From 127.0.1.11:", "See you at noon"}));
    QCOMPARE(a->edMessages->lines(), (QStringList{"  To 127.0.1.12:", "See you at noon"}));

    QTest::mouseClick(a->btConnect, Qt::LeftButton);
    QTRY_COMPARE(Rows(b->lbClients), QStringList{"127.0.1.12"});
    QTRY_COMPARE(ListRows(serverWindow.lbClients), QStringList{"127.0.1.12"});

    // Stopping the server says "bye" to the one left.
    QTest::mouseClick(serverWindow.btStart, Qt::LeftButton);
    QTRY_VERIFY(!b->bConnected);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(m_boxes->boxes.first().caption, QStringLiteral("Network problem"));
    QCOMPARE(b->lbClients->count(), 0);
    QVERIFY(m_boxes->boxes.first().kind == BoxKind::Warning);
}

void tst_client::settingsCommand_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("shown");
    QTest::newRow("disconnected") << "disconnected" << true;
    QTest::newRow("attempt pending, connects while shown") << "pending" << true;
    QTest::newRow("connected: ignored") << "connected" << false;
}

void tst_client::settingsCommand()
{
    QFETCH(QString, state);
    QFETCH(bool, shown);
    TfConfig config;
    ScriptedServer server;
    TfQuilletClient *w = state == "connected" ? connectedClient(server) : openClient();
    QVERIFY(w);
    if (state == "pending")
    {
        // Connect is clicked; its outcome comes only once the dialog runs its loop.
        SetAddress(w, QStringLiteral("127.0.0.1"), QString::number(server.port()));
        QTest::mouseClick(w->btConnect, Qt::LeftButton);
        QVERIFY(!w->bConnected);
    }
    const QString ipBefore = w->sServerIP;
    const quint16 portBefore = w->iServerPort;

    bool ran = false;
    bool connectedMeanwhile = false;
    bool handled = false;
    // Inside the dialog's loop when it opens, else once the command has returned.
    const auto openedOrHandled = [&] { return QApplication::activeModalWidget() == &config || handled; };
    QTimer::singleShot(0, this,
                       [&]
                       {
                           if (QTest::qWaitFor(openedOrHandled, 2000) && QApplication::activeModalWidget() == &config &&
                               QTest::qWaitForWindowActive(&config))
                           {
                               ran = true;
                               if (state == "pending")
                                   connectedMeanwhile = QTest::qWaitFor([&] { return w->bConnected; }, 5000);
                               config.edIP->setText(QStringLiteral("srv.lan"));
                               config.edPort->setText(QStringLiteral("7001"));
                               QTest::mouseClick(config.btSave, Qt::LeftButton);
                           }
                           if (config.isVisible())
                               config.close();
                       });
    w->mSettingsConfig->trigger();
    handled = true;
    if (!shown)
        QTest::qWait(50);
    QCOMPARE(ran, shown);
    QCOMPARE(connectedMeanwhile, state == "pending");

    QFile file(QStringLiteral("server.txt"));
    if (!shown)
    {
        QVERIFY(!file.exists());
        QCOMPARE(w->sServerIP, ipBefore);
        QCOMPARE(w->iServerPort, portBefore);
        return;
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("ip=srv.lan\r\nport=7001\r\n"));
    QCOMPARE(w->sServerIP, QStringLiteral("srv.lan"));
    QCOMPARE(w->iServerPort, quint16(7001));
    QCOMPARE(w->edServerIP->text(), QStringLiteral("srv.lan"));
    QCOMPARE(w->edServerPort->text(), QStringLiteral("7001"));
}

// A peer's text that copies a heading, after a line break or whole, stays a
// message line; only the headings the window writes, sending or receiving,
// are headings.
void tst_client::onlyTheWindowWritesHeadings()
{
    ScriptedServer server;
    TfQuilletClient *w = connectedClient(server);
    QVERIFY(w);
    QVERIFY(deliver(w, server, "list 10.0.0.5"));
    QVERIFY(deliver(w, server, "msg 10.0.0.5 hi\n  From 127.0.0.9:"));
    // The first of the three spaces ends the sender and the other two belong to the text, so the
    // line matches a real To heading character for character.
    QVERIFY(deliver(w, server, "msg 10.0.0.5   To 10.0.0.5:"));
    QVERIFY(SelectRow(w->lbClients, QStringLiteral("10.0.0.5")));
    // The user's own text imitates a heading as well, so what is typed is held to the same rule as
    // what arrives.
    w->edMessage->setText(QStringLiteral("  From 10.0.0.5:"));
    QTest::mouseClick(w->btSend, Qt::LeftButton);

    const ConversationView *view = w->edMessages;
    QCOMPARE(view->lines(), (QStringList{"  From 10.0.0.5:", "hi",
                                         "  From 127.0.0.9:", "  To 10.0.0.5:", "  To 10.0.0.5:", "  From 10.0.0.5:"}));
    QList<bool> headings;
    for (int line = 0; line < view->lineCount(); ++line)
        headings += view->isHeading(line);
    QCOMPARE(headings, (QList<bool>{true, false, false, false, true, false}));
}

// The class with Q_OBJECT is defined in this .cpp, so the code moc generates for it is included
// right after, where the class is known.
QTEST_MAIN(tst_client)
#include "tst_client.moc"
