// Telling the user about what happens away from the focus: the text rules of
// announcements and notification bodies, the announcer a screen reader hears
// (real accessibility events from a real window, offscreen), and what a
// message to the client in the background does where there is no X11.

#include "announcer.h"
#include "client.h"
#include "notifier.h"
#include "scriptedserver.h"
#include "tcpcomponent.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace
{
// What a screen reader gets from the announcer: each time its carrier
// appears, the carrier's accessible role and name at that moment.
class ShowRecorder : public QObject
{
public:
    struct Shown
    {
        QAccessible::Role role;
        QString name;
    };
    QList<Shown> shown;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
        {
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(watched);
            shown.append({iface != nullptr ? iface->role() : QAccessible::NoRole,
                          iface != nullptr ? iface->text(QAccessible::Name) : QString()});
        }
        return false;
    }
};
// A notification server on the session bus, on a connection of its own,
// recording each notification it is asked to show.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    static constexpr char Service[] = "org.freedesktop.Notifications";

    NotificationServer() : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notifyd")))
    {
        m_registered = m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                            QDBusConnection::ExportAllSlots) &&
                       m_bus.registerService(QLatin1String(Service));
    }
    ~NotificationServer() override
    {
        m_bus.unregisterService(QLatin1String(Service));
        QDBusConnection::disconnectFromBus(QStringLiteral("notifyd"));
    }
    bool isRegistered() const { return m_registered; }

    QStringList shown; // "summary: body"

public slots:
    QStringList GetCapabilities() { return {QStringLiteral("actions")}; }
    uint Notify(const QString &, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        shown << summary + QStringLiteral(": ") + body;
        return uint(shown.size());
    }
    void CloseNotification(uint) {}

private:
    QDBusConnection m_bus;
    bool m_registered = false;
};
} // namespace

class tst_notice : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void shortText_data();
    void shortText();
    void notificationBody_data();
    void notificationBody();
    void announcedWhereverTheFocusIs_data();
    void announcedWhereverTheFocusIs();
    void notAnnouncedBehind();
    void announcementGoesAway();
    void behindWithoutX11IsANotification();

private:
    struct Window
    {
        std::unique_ptr<QWidget> widget;
        QLineEdit *edit = nullptr;
        QLineEdit *other = nullptr;
        Announcer *announcer = nullptr;
        std::unique_ptr<ShowRecorder> recorder = std::make_unique<ShowRecorder>();
    };
    static Window ShownWindow();
};

void tst_notice::cleanup()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
}

void tst_notice::shortText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("expected");

    const QString ellipsis(QChar(0x2026));
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("short stays whole") << QStringLiteral("hello") << 10 << QStringLiteral("hello");
    QTest::newRow("exactly the limit") << QStringLiteral("0123456789") << 10 << QStringLiteral("0123456789");
    QTest::newRow("one over is cut") << QStringLiteral("0123456789A") << 10 << QStringLiteral("012345678") + ellipsis;
    QTest::newRow("empty") << QString() << 10 << QString();
    QTest::newRow("a pair is not split") << QStringLiteral("abcdefgh") + smile + QStringLiteral("xyz") << 10
                                         << QStringLiteral("abcdefgh") + ellipsis;
    QTest::newRow("a pair that fits stays") << QStringLiteral("abcdefg") + smile + QStringLiteral("xyz") << 10
                                            << QStringLiteral("abcdefg") + smile + ellipsis;
    QTest::newRow("controls are blanked") << QString::fromLatin1("a\0b\x1b"
                                                                 "c\x7f",
                                                                 6)
                                          << 10 << QStringLiteral("a b c ");
    QTest::newRow("line breaks and tabs stay") << QStringLiteral("a\nb\tc") << 10 << QStringLiteral("a\nb\tc");
}

void tst_notice::shortText()
{
    QFETCH(QString, text);
    QFETCH(int, max);
    QFETCH(QString, expected);
    QCOMPARE(ShortText(text, max), expected);
    QVERIFY(ShortText(text, max).size() <= max);
}

void tst_notice::notificationBody_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("markup");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("expected");

    QTest::newRow("markup is escaped") << QStringLiteral("<b>x</b> & \"y\"") << true << 40
                                       << QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;");
    QTest::newRow("plain server, plain text")
        << QStringLiteral("<b>x</b> & y") << false << 40 << QStringLiteral("<b>x</b> & y");
    // Cut first, then escaped: no entity is cut in half.
    QTest::newRow("cut before escaping") << QString(12, u'&') << true << 10
                                         << QStringLiteral("&amp;").repeated(9) + QChar(0x2026);
    // The notifier's own cut: whole characters, the ellipsis within the limit.
    const QString ellipsis(QChar(0x2026));
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("exactly the limit stays whole") << QString(200, u'x') << false << 200 << QString(200, u'x');
    QTest::newRow("one over is cut") << QString(201, u'x') << false << 200 << QString(199, u'x') + ellipsis;
    QTest::newRow("a pair is not split") << QStringLiteral("abcdefgh") + smile + QStringLiteral("xyz") << false << 10
                                         << QStringLiteral("abcdefgh") + ellipsis;
    QTest::newRow("a pair that fits stays") << QStringLiteral("abcdefg") + smile + QStringLiteral("xyz") << false << 10
                                            << QStringLiteral("abcdefg") + smile + ellipsis;
    const QString controls =
        QStringLiteral("a") + QChar(0) + QStringLiteral("b") + QChar(0x1b) + QStringLiteral("c\n\td");
    QTest::newRow("controls blanked, line breaks and tabs kept")
        << controls << false << 10 << QStringLiteral("a b c\n\td");
}

void tst_notice::notificationBody()
{
    QFETCH(QString, text);
    QFETCH(bool, markup);
    QFETCH(int, max);
    QFETCH(QString, expected);
    QCOMPARE(NotificationBody(text, max, markup), expected);
}

tst_notice::Window tst_notice::ShownWindow()
{
    Window w;
    w.widget = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(w.widget.get());
    w.edit = new QLineEdit(w.widget.get());
    w.other = new QLineEdit(w.widget.get());
    layout->addWidget(w.edit);
    layout->addWidget(w.other);
    w.announcer = new Announcer(w.widget.get());
    auto *carrier = w.widget->findChild<QWidget *>(QStringLiteral("announcement"));
    if (carrier != nullptr)
        carrier->installEventFilter(w.recorder.get());
    w.widget->show();
    w.widget->activateWindow();
    return w;
}

void tst_notice::announcedWhereverTheFocusIs_data()
{
    QTest::addColumn<int>("focus");
    QTest::newRow("in an edit") << 0;
    QTest::newRow("in another edit") << 1;
    QTest::newRow("nowhere") << 2;
}

void tst_notice::announcedWhereverTheFocusIs()
{
    QFETCH(int, focus);
    Window w = ShownWindow();
    Announcer *announcer = w.announcer;
    QVERIFY(QTest::qWaitForWindowActive(w.widget.get()));
    if (focus == 0)
        w.edit->setFocus();
    else if (focus == 1)
        w.other->setFocus();
    else
        w.widget->setFocus();

    announcer->announce(QStringLiteral("10.0.0.5: hello"));
    QCOMPARE(w.recorder->shown.size(), 1);
    QCOMPARE(w.recorder->shown.at(0).role, QAccessible::Notification);
    QCOMPARE(w.recorder->shown.at(0).name, QStringLiteral("10.0.0.5: hello"));
    QCOMPARE(announcer->current(), QStringLiteral("10.0.0.5: hello"));
    // The same text again is news again: it appears again.
    announcer->announce(QStringLiteral("10.0.0.5: hello"));
    QCOMPARE(w.recorder->shown.size(), 2);
    // A long text is cut.
    announcer->announce(QString(1000, u'x'));
    QCOMPARE(w.recorder->shown.size(), 3);
    QCOMPARE(w.recorder->shown.at(2).name.size(), Announcer::MaxLength);
    // Announcing takes no focus and shows nothing the eye can see.
    QCOMPARE(QApplication::focusWidget(), focus == 0 ? w.edit : focus == 1 ? w.other : w.widget.get());
    auto *carrier = w.widget->findChild<QWidget *>(QStringLiteral("announcement"));
    QVERIFY(carrier != nullptr);
    QVERIFY(carrier->size().isEmpty());
}

void tst_notice::notAnnouncedBehind()
{
    Window w = ShownWindow();
    Announcer *announcer = w.announcer;
    QVERIFY(QTest::qWaitForWindowActive(w.widget.get()));
    Window front = ShownWindow();
    QVERIFY(QTest::qWaitForWindowActive(front.widget.get()));
    QVERIFY(!w.widget->isActiveWindow());

    announcer->announce(QStringLiteral("10.0.0.5: unheard"));
    QVERIFY(w.recorder->shown.isEmpty());
    QVERIFY(announcer->current().isEmpty());
}

void tst_notice::announcementGoesAway()
{
    Window w = ShownWindow();
    Announcer *announcer = w.announcer;
    QVERIFY(QTest::qWaitForWindowActive(w.widget.get()));
    announcer->announce(QStringLiteral("Connected to 10.0.0.1 port 5600"));
    QCOMPARE(announcer->current(), QStringLiteral("Connected to 10.0.0.1 port 5600"));
    // Gone after a while, so it is not found later among the window's controls.
    QTRY_VERIFY_WITH_TIMEOUT(announcer->current().isEmpty(), Announcer::HoldMs + 2000);
}

// On a platform other than X11 (offscreen here, as native Wayland, where Qt
// 6.4 has no attention request to send), a message to the client in the
// background is told by the desktop notification, and no X11 hint is kept.
void tst_notice::behindWithoutX11IsANotification()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("no session bus (ctest runs this under dbus-run-session as tst_notice_session_bus)");
    QVERIFY(QGuiApplication::platformName() != QLatin1String("xcb"));
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(QLatin1String(NotificationServer::Service)))
        QSKIP("a notification server runs on this session bus already");
    NotificationServer notifyd;
    QVERIFY(notifyd.isRegistered());
    QTemporaryDir dir;
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));

    ScriptedServer server;
    auto client = std::make_unique<TfQuilletClient>();
    client->findChild<TcpComponent *>(QStringLiteral("ltcpClient"))->setSourceAddress(QHostAddress("127.0.1.41"));
    client->show();
    QVERIFY(QTest::qWaitForWindowActive(client.get()));
    client->findChild<QLineEdit *>(QStringLiteral("edServerIP"))->setText(QStringLiteral("127.0.0.1"));
    client->findChild<QLineEdit *>(QStringLiteral("edServerPort"))->setText(QString::number(server.port()));
    QTest::mouseClick(client->findChild<QPushButton *>(QStringLiteral("btConnect")), Qt::LeftButton);
    QTRY_VERIFY(server.conn);
    QTRY_COMPARE(client->findChild<QPushButton *>(QStringLiteral("btConnect"))->text(), QStringLiteral("Disconnect"));

    Window front = ShownWindow();
    QVERIFY(QTest::qWaitForWindowActive(front.widget.get()));
    QVERIFY(!client->isActiveWindow());
    server.send("msg 127.0.1.5 hello from behind");
    QTRY_COMPARE(notifyd.shown, QStringList{QStringLiteral("127.0.1.5: hello from behind")});
    QCOMPARE(client->findChild<QObject *>(QStringLiteral("urgencyClearer")), nullptr);

    client.reset();
    front.widget.reset();
    QDir::setCurrent(oldCwd);
}

QTEST_MAIN(tst_notice)
#include "tst_notice.moc"
