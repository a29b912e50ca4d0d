// Telling the user about what happens away from the focus: the text rules of
// announcements and notification bodies, the announcer a screen reader hears
// (real accessibility events from a real window, offscreen), how bursts of
// messages are summed up in speech and in notifications, and what a message
// to the client in the background does where there is no X11.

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
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace
{
// What a screen reader gets from the announcer: each time its carrier
// appears, the carrier's accessible role and name at that moment.
class ShowRecorder : public QObject
{
public:
    // A copy taken while the Show event is handled, so later changes to the carrier don't alter
    // what was recorded.
    struct Shown
    {
        QAccessible::Role role;
        QString name;
    };
    QList<Shown> shown;

protected:
    // Runs before the watched widget gets the event. Returning false lets the event pass on, so
    // recording doesn't disturb the showing. A widget without an accessible interface is recorded
    // as NoRole with an empty name, which then fails the comparisons instead of crashing.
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
// recording each notification it is asked to show and each it is asked to
// close. It reads markup, and answers a replacement with the id replaced, or,
// as some servers do, with a new one.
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

    struct Call
    {
        uint replaces;
        QString summary;
        QString body;
        uint id;
    };
    QStringList shown; // "summary: body"
    QList<Call> calls;
    QList<uint> closed;
    bool newIdOnReplace = false;

    QSet<uint> givenIds() const
    {
        QSet<uint> ids;
        for (const Call &call : calls)
            ids.insert(call.id);
        return ids;
    }

public slots:
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body-markup")}; }
    uint Notify(const QString &, uint replaces, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        shown << summary + QStringLiteral(": ") + body;
        const uint id = replaces != 0 && !newIdOnReplace ? replaces : ++m_lastId;
        calls.append({replaces, summary, body, id});
        return id;
    }
    void CloseNotification(uint id) { closed << id; }

private:
    QDBusConnection m_bus;
    bool m_registered = false;
    uint m_lastId = 0;
};

// The sender and text of message i of a made-up burst.
QString Sender(int i)
{
    return QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256);
}
QString Text(int i)
{
    return QStringLiteral("text %1").arg(i);
}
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
    void announcedBurstIsSummedUp();
    void notifierSumsUp_data();
    void notifierSumsUp();
    void notifierPacesALongBurst();
    void notifierAfterQuietIsNews();
    void closeAllWithdrawsEverything_data();
    void closeAllWithdrawsEverything();
    void behindWithoutX11IsANotification();

private:
    struct Window
    {
        std::unique_ptr<QWidget> widget;
        QLineEdit *edit = nullptr;
        QLineEdit *other = nullptr;
        Announcer *announcer = nullptr;
        // On the heap, so its address stays the same when a Window is moved; the carrier's event
        // filter list refers to that address.
        std::unique_ptr<ShowRecorder> recorder = std::make_unique<ShowRecorder>();
    };
    static Window ShownWindow();
    // The notification server of the test's own, or a reason to skip.
    static std::unique_ptr<NotificationServer> OwnNotificationServer(QString &skip);
};

// The tests keep their windows in locals, which are gone by now. One left visible could hold the
// activation the next test waits for.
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
    // The ellipsis counts towards the limit: 11 characters with a limit of 10 keep 9 and add the
    // ellipsis.
    QTest::newRow("one over is cut") << QStringLiteral("0123456789A") << 10 << QStringLiteral("012345678") + ellipsis;
    QTest::newRow("empty") << QString() << 10 << QString();
    // The smile is two UTF-16 units, here the 9th and 10th. Keeping 9 units would leave half of
    // it, so the cut moves back to 8 and the result is 9 long, one under the limit.
    QTest::newRow("a pair is not split") << QStringLiteral("abcdefgh") + smile + QStringLiteral("xyz") << 10
                                         << QStringLiteral("abcdefgh") + ellipsis;
    // Here the pair is units 8 and 9, so it fits whole and the ellipsis makes 10.
    QTest::newRow("a pair that fits stays") << QStringLiteral("abcdefg") + smile + QStringLiteral("xyz") << 10
                                            << QStringLiteral("abcdefg") + smile + ellipsis;
    // The length is given because the text holds a NUL, which would otherwise end it. The literal
    // is split after \x1b since the c would be read as another hex digit. Each control becomes one
    // space, so the length stays 6.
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
    // The limit applies before escaping, so the body may come out longer: 12 ampersands with a
    // limit of 10 become 9 plus the ellipsis, then 46 characters once each is written as five.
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
    // Filtered before the window is shown, so a carrier that came up along with the window would
    // be counted too and upset the counts in the tests.
    if (carrier != nullptr)
        carrier->installEventFilter(w.recorder.get());
    w.widget->show();
    // This only asks for activation; callers wait for the window to become active before they
    // announce.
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
    // Checked with no event loop turn in between: the carrier must appear within announce()
    // itself, already bearing its text.
    QCOMPARE(w.recorder->shown.size(), 1);
    QCOMPARE(w.recorder->shown.at(0).role, QAccessible::Notification);
    QCOMPARE(w.recorder->shown.at(0).name, QStringLiteral("10.0.0.5: hello"));
    QCOMPARE(announcer->current(), QStringLiteral("10.0.0.5: hello"));
    // The same text again is news again: it appears again.
    announcer->announce(QStringLiteral("10.0.0.5: hello"));
    // A widget gets a Show event on going from hidden to visible, so the carrier has to be hidden
    // first even when the text is unchanged.
    QCOMPARE(w.recorder->shown.size(), 2);
    // A long text is cut.
    announcer->announce(QString(1000, u'x'));
    QCOMPARE(w.recorder->shown.size(), 3);
    QCOMPARE(w.recorder->shown.at(2).name.size(), Announcer::MaxLength);
    // Announcing takes no focus and shows nothing the eye can see.
    QCOMPARE(QApplication::focusWidget(), focus == 0 ? w.edit : focus == 1 ? w.other : w.widget.get());
    auto *carrier = w.widget->findChild<QWidget *>(QStringLiteral("announcement"));
    QVERIFY(carrier != nullptr);
    // An empty size means no width or no height: the carrier counts as shown, yet has no area to
    // paint.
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
    announcer->announceMessage(QStringLiteral("10.0.0.5"), QStringLiteral("unheard"));
    QVERIFY(w.recorder->shown.isEmpty());
    QVERIFY(announcer->current().isEmpty());
}

void tst_notice::announcementGoesAway()
{
    Window w = ShownWindow();
    Announcer *announcer = w.announcer;
    QVERIFY(QTest::qWaitForWindowActive(w.widget.get()));
    announcer->announce(QStringLiteral("Connected to 10.0.0.1 port 5600"));
    // Without this check, an announcement that was never made would pass the wait for an empty
    // text below.
    QCOMPARE(announcer->current(), QStringLiteral("Connected to 10.0.0.1 port 5600"));
    // Gone after a while, so it is not found later among the window's controls.
    QTRY_VERIFY_WITH_TIMEOUT(announcer->current().isEmpty(), Announcer::HoldMs + 2000);
}

// A burst while the window is active: the first message is said at once, the
// rest summed up once the interval has passed, never one announcement each.
void tst_notice::announcedBurstIsSummedUp()
{
    constexpr int Interval = 150;
    Window w = ShownWindow();
    Announcer *announcer = w.announcer;
    announcer->setInterval(Interval);
    QVERIFY(QTest::qWaitForWindowActive(w.widget.get()));
    const auto names = [&w]
    {
        QStringList out;
        for (const ShowRecorder::Shown &s : std::as_const(w.recorder->shown))
            out << s.name;
        return out;
    };

    for (int i = 0; i < 300; ++i)
        announcer->announceMessage(Sender(i), Text(i));
    QCOMPARE(names(), QStringList{QStringLiteral("10.0.0.0: text 0")});
    QTRY_COMPARE_WITH_TIMEOUT(names().size(), 2, 5000);
    QCOMPARE(names().at(1), QStringLiteral("299 messages from 299 senders. 10.0.1.43: text 299"));
    // Within the next interval a single message waits too, and is then said alone.
    announcer->announceMessage(QStringLiteral("10.0.0.5"), QStringLiteral("alone"));
    QCOMPARE(names().size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(names().size(), 3, 5000);
    QCOMPARE(names().at(2), QStringLiteral("10.0.0.5: alone"));
    // After a quiet interval the next message is said at once again.
    QTRY_VERIFY_WITH_TIMEOUT(!announcer->isPacing(), 5000);
    QCOMPARE(names().size(), 3);
    announcer->announceMessage(QStringLiteral("10.0.0.6"), QStringLiteral("at once"));
    QCOMPARE(names().size(), 4);
    QCOMPARE(names().at(3), QStringLiteral("10.0.0.6: at once"));

    // A steady stream: at most one announcement at once and one an interval.
    QTRY_VERIFY_WITH_TIMEOUT(!announcer->isPacing(), 5000);
    const qsizetype before = names().size();
    QElapsedTimer elapsed;
    elapsed.start();
    int sent = 0;
    while (!elapsed.hasExpired(8 * Interval) && sent < 10000)
    {
        announcer->announceMessage(Sender(sent), Text(sent));
        ++sent;
        QTest::qWait(2);
    }
    const qint64 spanMs = elapsed.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(!announcer->isPacing(), 5000);
    const qsizetype said = names().size() - before;
    QVERIFY2(said >= 2 && said <= 2 + spanMs / Interval,
             qPrintable(QStringLiteral("%1 announcements for %2 messages in %3 ms").arg(said).arg(sent).arg(spanMs)));
    QVERIFY2(names().constLast().endsWith(Sender(sent - 1) + QStringLiteral(": ") + Text(sent - 1)),
             qPrintable(names().constLast()));
}

std::unique_ptr<NotificationServer> tst_notice::OwnNotificationServer(QString &skip)
{
    if (!QDBusConnection::sessionBus().isConnected())
    {
        skip = QStringLiteral("no session bus (ctest runs this under dbus-run-session as tst_notice_session_bus)");
        return nullptr;
    }
    if (QDBusConnection::sessionBus().interface()->isServiceRegistered(QLatin1String(NotificationServer::Service)))
    {
        skip = QStringLiteral("a notification server runs on this session bus already");
        return nullptr;
    }
    return std::make_unique<NotificationServer>();
}

#define OWN_NOTIFICATION_SERVER(name)                                                                                  \
    QString skip;                                                                                                      \
    const std::unique_ptr<NotificationServer> name = OwnNotificationServer(skip);                                      \
    if (!name)                                                                                                         \
        QSKIP(qPrintable(skip));                                                                                       \
    QVERIFY(name->isRegistered())

// Messages told in one go: the first at once as it is, then, an interval
// later, one update in its place with what the burst holds.
void tst_notice::notifierSumsUp_data()
{
    QTest::addColumn<QStringList>("senders");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");

    const auto many = [](int count, const QString &text)
    {
        QStringList senders;
        QStringList texts;
        for (int i = 0; i < count; ++i)
        {
            senders << Sender(i);
            texts << (text.isEmpty() ? Text(i) : text);
        }
        return std::pair{senders, texts};
    };
    QTest::newRow("one message, no update") << QStringList{QStringLiteral("10.0.0.5")}
                                            << QStringList{QStringLiteral("a <b> & c")} << QString() << QString();
    QTest::newRow("one sender: the newest text")
        << QStringList(4, QStringLiteral("10.0.0.5"))
        << QStringList{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three"), QStringLiteral("<4>")}
        << QStringLiteral("10.0.0.5") << QStringLiteral("&lt;4&gt;");
    QTest::newRow("two senders, one message each")
        << QStringList{QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.6")}
        << QStringList{QStringLiteral("first"), QStringLiteral("<second>")}
        << QStringLiteral("2 messages from 2 senders") << QStringLiteral("10.0.0.6: &lt;second&gt;\n10.0.0.5: first");
    QTest::newRow("two senders, three messages")
        << QStringList{QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.6"), QStringLiteral("10.0.0.5")}
        << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}
        << QStringLiteral("3 messages from 2 senders") << QStringLiteral("10.0.0.5: c\n10.0.0.6: b\n10.0.0.5: a");
    const auto [senders, texts] = many(2000, QString());
    QTest::newRow("2000 senders: the newest five, newest first")
        << senders << texts << QStringLiteral("2000 messages from 2000 senders")
        << QStringLiteral("10.0.7.207: text 1999\n10.0.7.206: text 1998\n10.0.7.205: text 1997\n"
                          "10.0.7.204: text 1996\n10.0.7.203: text 1995");
    const auto [longSenders, longTexts] = many(3, QString(150, u'&'));
    QTest::newRow("long texts: the body cut, then escaped")
        << longSenders << longTexts << QStringLiteral("3 messages from 3 senders")
        << (QStringLiteral("10.0.0.2: ") + QString(150, u'&') + QStringLiteral("\n10.0.0.1: ") + QString(28, u'&'))
                   .toHtmlEscaped() +
               QChar(0x2026);
    const auto [crowd, crowdTexts] = many(MessageTally::MaxCountedSenders + 2, QStringLiteral("hi"));
    QTest::newRow("senders past the count")
        << crowd << crowdTexts << QStringLiteral("10002 messages from more than 10000 senders")
        << QStringLiteral("10.0.39.17: hi\n10.0.39.16: hi\n10.0.39.15: hi\n10.0.39.14: hi\n10.0.39.13: hi");
}

void tst_notice::notifierSumsUp()
{
    QFETCH(QStringList, senders);
    QFETCH(QStringList, texts);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    OWN_NOTIFICATION_SERVER(notifyd);
    constexpr int Interval = 100;
    Notifier notifier;
    notifier.setInterval(Interval);

    for (qsizetype i = 0; i < senders.size(); ++i)
        notifier.notify(senders.at(i), texts.at(i));
    QTRY_COMPARE(notifyd->calls.size(), 1);
    // The first message is shown as it came, escaped for a server that reads markup.
    QCOMPARE(notifyd->calls.at(0).replaces, 0u);
    QCOMPARE(notifyd->calls.at(0).summary, senders.at(0));
    QCOMPARE(notifyd->calls.at(0).body, NotificationBody(texts.at(0), Notifier::MaxBodyLength, true));
    if (summary.isEmpty())
    {
        // Nothing more to tell: no update follows.
        QTest::qWait(3 * Interval);
        QCOMPARE(notifyd->calls.size(), 1);
        return;
    }
    QTRY_COMPARE(notifyd->calls.size(), 2);
    QCOMPARE(notifyd->calls.at(1).replaces, notifyd->calls.at(0).id);
    QCOMPARE(notifyd->calls.at(1).summary, summary);
    QCOMPARE(notifyd->calls.at(1).body, body);
    QTest::qWait(3 * Interval);
    QCOMPARE(notifyd->calls.size(), 2);
}

// A burst that goes on: one notification, updated no more than once an
// interval, ending with the newest messages.
void tst_notice::notifierPacesALongBurst()
{
    OWN_NOTIFICATION_SERVER(notifyd);
    constexpr int Interval = 250;
    Notifier notifier;
    notifier.setInterval(Interval);

    QElapsedTimer elapsed;
    elapsed.start();
    QElapsedTimer gap;
    gap.start();
    qint64 longestGap = 0;
    int sent = 0;
    while (!elapsed.hasExpired(8 * Interval) && sent < 20000)
    {
        longestGap = std::max(longestGap, gap.restart());
        for (int i = 0; i < 10; ++i, ++sent)
            notifier.notify(Sender(sent), Text(sent));
        QTest::qWait(2);
    }
    const qint64 spanMs = elapsed.elapsed();
    if (longestGap >= Interval)
        QSKIP("the machine stalled for an interval: the burst ended there, rightly, and the count says nothing");
    const QString newest = Sender(sent - 1) + QStringLiteral(": ") + Text(sent - 1);
    QTRY_VERIFY_WITH_TIMEOUT(!notifyd->calls.isEmpty() && notifyd->calls.constLast().body.startsWith(newest), 5000);
    QVERIFY2(notifyd->calls.size() >= 3 && notifyd->calls.size() <= 2 + spanMs / Interval,
             qPrintable(
                 QStringLiteral("%1 calls for %2 messages in %3 ms").arg(notifyd->calls.size()).arg(sent).arg(spanMs)));
    QCOMPARE(notifyd->calls.constLast().summary, QStringLiteral("%1 messages from %1 senders").arg(sent));
    QCOMPARE(notifyd->givenIds().size(), 1);
}

// A message after a quiet interval is news again: the old notification goes
// and a new one comes at once, showing that message alone, even though the
// old one was updated less than an interval ago.
void tst_notice::notifierAfterQuietIsNews()
{
    OWN_NOTIFICATION_SERVER(notifyd);
    constexpr int Interval = 2000;
    Notifier notifier;
    notifier.setInterval(Interval);

    notifier.notify(QStringLiteral("10.0.0.5"), QStringLiteral("one"));
    notifier.notify(QStringLiteral("10.0.0.6"), QStringLiteral("two"));
    // The update goes an interval after the first call; a little later the
    // burst is over, while the interval the update started still runs.
    QTRY_COMPARE_WITH_TIMEOUT(notifyd->calls.size(), 2, 3 * Interval);
    QTest::qWait(Interval / 4);
    notifier.notify(QStringLiteral("10.0.0.7"), QStringLiteral("three"));
    // Not held back for the interval the update started.
    QTRY_COMPARE_WITH_TIMEOUT(notifyd->calls.size(), 3, Interval / 2);
    const NotificationServer::Call news = notifyd->calls.at(2);
    QCOMPARE(news.replaces, 0u);
    QCOMPARE(news.summary, QStringLiteral("10.0.0.7"));
    QCOMPARE(news.body, QStringLiteral("three"));
    QTRY_COMPARE(notifyd->closed, QList<uint>{notifyd->calls.at(0).id});
}

// Withdrawing leaves nothing up that the notifier asked for, whatever ids the
// server gave, and a call still under way is withdrawn when answered.
void tst_notice::closeAllWithdrawsEverything_data()
{
    QTest::addColumn<bool>("newIdOnReplace");
    QTest::addColumn<bool>("answered");
    QTest::newRow("the server keeps the id") << false << true;
    QTest::newRow("the server gives a new id") << true << true;
    QTest::newRow("withdrawn while asked for") << false << false;
}

void tst_notice::closeAllWithdrawsEverything()
{
    QFETCH(bool, newIdOnReplace);
    QFETCH(bool, answered);
    OWN_NOTIFICATION_SERVER(notifyd);
    notifyd->newIdOnReplace = newIdOnReplace;
    constexpr int Interval = 500;
    Notifier notifier;
    notifier.setInterval(Interval);

    notifier.notify(Sender(0), Text(0));
    if (answered)
    {
        // A burst that goes on until two updates have followed the first: each
        // goes out once the answer to the one before has come back, so every
        // id the server gave is known.
        QElapsedTimer elapsed;
        elapsed.start();
        QElapsedTimer gap;
        gap.start();
        qint64 longestGap = 0;
        for (int i = 1; notifyd->calls.size() < 3 && !elapsed.hasExpired(10000); ++i)
        {
            longestGap = std::max(longestGap, gap.restart());
            notifier.notify(Sender(i), Text(i));
            QTest::qWait(5);
        }
        QCOMPARE(notifyd->calls.size(), 3);
        // A machine that stalled for an interval ended the burst: a new notification, rightly.
        if (longestGap < Interval)
            QCOMPARE(notifyd->givenIds().size(), newIdOnReplace ? 3 : 1);
    }
    // Otherwise the first call's answer is still on its way.
    notifier.closeAll();
    QTRY_COMPARE(notifyd->calls.size(), answered ? 3 : 1);
    QTRY_VERIFY2(
        notifyd->givenIds().subtract(QSet<uint>(notifyd->closed.cbegin(), notifyd->closed.cend())).isEmpty(),
        qPrintable(QStringLiteral("given %1, closed %2").arg(notifyd->givenIds().size()).arg(notifyd->closed.size())));
    // After withdrawing, the next message is news.
    const qsizetype before = notifyd->calls.size();
    notifier.notify(QStringLiteral("10.0.0.9"), QStringLiteral("later"));
    QTRY_COMPARE(notifyd->calls.size(), before + 1);
    QCOMPARE(notifyd->calls.constLast().replaces, 0u);
    QCOMPARE(notifyd->calls.constLast().summary, QStringLiteral("10.0.0.9"));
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
