// The three windows as drawn: each control's place and size, the client
// areas, captions, title-bar buttons, fonts, the status lights' colours and
// what assistive technology is told about every control; and how each fits
// the screen it opens on (ctest runs this on a large, a middling and a small
// offscreen screen).

#include "client.h"
#include "config.h"
#include "formlayout.h"
#include "rawpeer.h"
#include "server.h"
#include "statuscircle.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

class tst_layout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void controls_data();
    void controls();
    void windows_data();
    void windows();
    void fitRule_data();
    void fitRule();
    void fitsTheScreen_data();
    void fitsTheScreen();
    void serverStatusLight();
    void clientStatusLight();
    void menusByKeyboard_data();
    void menusByKeyboard();

private:
    QWidget *window(const QString &key) const;
    // The widget the controls are placed in, inside the window's scroll area.
    QWidget *area(const QString &key) const;

    QTemporaryDir m_dir;
    QString m_oldDir;
    std::unique_ptr<TfQuilletServer> m_server;
    std::unique_ptr<TfQuilletClient> m_client;
    std::unique_ptr<TfConfig> m_config;
};

namespace
{
// Places are design pixels at 120 pixels per inch.
double Scale()
{
    return QGuiApplication::primaryScreen()->logicalDotsPerInch() / 120.0;
}

// Equal to the scaled design value but for rounding.
bool Near(int actual, int design)
{
    return std::abs(actual - design * Scale()) <= 1.0;
}

QString AccessibleText(QWidget *widget, QAccessible::Text which)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(which) : QString();
}

QColor CentreColour(QWidget *widget)
{
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Whether narrow and wide characters, dots and spaces all take one advance, as
// in a fixed-pitch face, whatever face the system picked for the family.
bool SameAdvances(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal first = metrics.horizontalAdvance(QLatin1Char('i'));
    for (const char c : {'M', 'W', '.', ' ', 'l', '0'})
        if (!qFuzzyCompare(metrics.horizontalAdvance(QLatin1Char(c)), first))
            return false;
    return first > 0;
}

void CheckLight(StatusCircle *light, const QColor &colour, const QString &state)
{
    QCOMPARE(light->brushColor(), colour);
    QCOMPARE(CentreColour(light), colour);
    QCOMPARE(AccessibleText(light, QAccessible::Description), state);
    // The name says the state too, for screen readers that skip descriptions.
    QVERIFY2(AccessibleText(light, QAccessible::Name).endsWith(QStringLiteral(": ") + state),
             qPrintable(AccessibleText(light, QAccessible::Name)));
}
} // namespace

QWidget *tst_layout::window(const QString &key) const
{
    if (key == QLatin1String("server"))
        return m_server.get();
    if (key == QLatin1String("client"))
        return m_client.get();
    return m_config.get();
}

QWidget *tst_layout::area(const QString &key) const
{
    return window(key)->findChild<QWidget *>(QStringLiteral("clientArea"));
}

void tst_layout::initTestCase()
{
    // The windows read server.txt from the working directory at their first activation.
    QVERIFY(m_dir.isValid());
    m_oldDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir.path()));

    m_server = std::make_unique<TfQuilletServer>();
    m_client = std::make_unique<TfQuilletClient>();
    m_config = std::make_unique<TfConfig>();
    for (QWidget *w : {static_cast<QWidget *>(m_server.get()), static_cast<QWidget *>(m_client.get()),
                       static_cast<QWidget *>(m_config.get())})
    {
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
    }
}

void tst_layout::cleanupTestCase()
{
    m_config.reset();
    m_client.reset();
    m_server.reset();
    QDir::setCurrent(m_oldDir);
}

void tst_layout::controls_data()
{
    QTest::addColumn<QString>("win");
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Character height in design pixels, underline, fixed pitch.
    QTest::addColumn<int>("fontPx");
    QTest::addColumn<bool>("underline");
    QTest::addColumn<bool>("fixed");
    // What assistive technology reads: a label's text, a button's caption, or the label of an edit.
    QTest::addColumn<QString>("name");

    struct Row
    {
        const char *win, *control;
        int left, top, width, height, fontPx;
        bool underline, fixed;
        const char *name;
    };
    const Row rows[] = {
        {"server", "Label1", 10, 16, 92, 23, 17, true, false, "Connection:"},
        {"server", "Label2", 10, 60, 82, 25, 18, false, false, "IP address"},
        {"server", "edServerIP", 95, 56, 136, 33, 18, false, false, "IP address"},
        {"server", "Label3", 279, 60, 32, 25, 18, false, false, "Port"},
        {"server", "edServerPort", 319, 56, 50, 33, 18, false, false, "Port"},
        {"server", "btStart", 415, 56, 94, 31, 18, false, false, "Start"},
        {"server", "shServerStatus", 528, 56, 31, 31, 18, false, false, "Server status: Stopped"},
        {"server", "Label4", 600, 16, 32, 23, 17, true, false, "Log:"},
        {"server", "edServerLog", 602, 48, 549, 376, 15, false, true, "Log"},
        {"server", "Label5", 10, 112, 55, 23, 17, true, false, "Clients:"},
        {"server", "lbClients", 10, 144, 150, 280, 18, false, false, "Clients"},

        {"client", "Label1", 10, 16, 92, 23, 17, true, false, "Connection:"},
        {"client", "Label2", 10, 60, 82, 25, 18, false, false, "IP address"},
        {"client", "edServerIP", 95, 56, 136, 33, 18, false, false, "IP address"},
        {"client", "Label3", 279, 60, 32, 25, 18, false, false, "Port"},
        {"client", "edServerPort", 319, 56, 48, 33, 18, false, false, "Port"},
        {"client", "btConnect", 415, 56, 94, 31, 18, false, false, "Connect"},
        {"client", "shClientStatus", 528, 56, 31, 31, 18, false, false, "Connection status: Disconnected"},
        {"client", "Label4", 600, 16, 77, 23, 17, true, false, "Messages:"},
        {"client", "edMessages", 602, 48, 549, 328, 12, false, true, "Messages"},
        {"client", "Label5", 10, 112, 55, 23, 17, true, false, "Clients:"},
        {"client", "lbClients", 10, 144, 150, 280, 18, false, false, "Clients"},
        {"client", "edMessage", 279, 391, 769, 33, 18, false, false, "Message"},
        {"client", "btSend", 1057, 391, 94, 33, 18, false, false, "Send"},

        {"config", "Label1", 10, 10, 158, 23, 17, true, false, "Server configuration:"},
        {"config", "Label2", 10, 52, 82, 25, 18, false, false, "IP address"},
        {"config", "edIP", 100, 48, 136, 33, 18, false, false, "IP address"},
        {"config", "Label3", 10, 92, 32, 25, 18, false, false, "Port"},
        {"config", "edPort", 100, 88, 50, 33, 18, false, false, "Port"},
        {"config", "btSave", 216, 128, 94, 31, 18, false, false, "Save"},
        {"config", "btCancel", 216, 168, 94, 31, 18, false, false, "Cancel"},
    };
    for (const Row &r : rows)
        QTest::addRow("%s %s", r.win, r.control)
            << QString::fromLatin1(r.win) << QString::fromLatin1(r.control) << r.left << r.top << r.width << r.height
            << r.fontPx << r.underline << r.fixed << QString::fromUtf8(r.name);
}

void tst_layout::controls()
{
    QFETCH(QString, win);
    QFETCH(QString, control);
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, fontPx);
    QFETCH(bool, underline);
    QFETCH(bool, fixed);
    QFETCH(QString, name);

    QWidget *parent = area(win);
    auto *widget = parent->findChild<QWidget *>(control, Qt::FindDirectChildrenOnly);
    QVERIFY2(widget, "no such control directly in the window's client area");
    QVERIFY(widget->isVisible());

    const QRect g = widget->geometry();
    const QString where = QStringLiteral("seen %1, %2, %3 x %4 at scale %5")
                              .arg(g.left())
                              .arg(g.top())
                              .arg(g.width())
                              .arg(g.height())
                              .arg(Scale());
    // Captions, edits and buttons may grow to the right so their text shows
    // whole in a wider font; they never shrink and never cover a neighbour.
    const bool mayGrow =
        qobject_cast<QLabel *>(widget) || qobject_cast<QLineEdit *>(widget) || qobject_cast<QAbstractButton *>(widget);
    const bool widthOk = Near(g.width(), width) || (mayGrow && g.width() > qRound(width * Scale()));
    QVERIFY2(Near(g.left(), left) && Near(g.top(), top) && widthOk && Near(g.height(), height), qPrintable(where));
    for (QWidget *other : parent->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        QVERIFY2(other == widget || !other->isVisible() || !other->geometry().intersects(g),
                 qPrintable(QStringLiteral("overlaps ") + other->objectName() + QStringLiteral(": ") + where));

    const QFont font = widget->font();
    QVERIFY2(Near(font.pixelSize(), fontPx), qPrintable(QStringLiteral("font %1 px").arg(font.pixelSize())));
    QCOMPARE(font.underline(), underline);
    if (fixed)
        QVERIFY2(SameAdvances(font), qPrintable(QStringLiteral("%1 is proportional").arg(QFontInfo(font).family())));

    QCOMPARE(AccessibleText(widget, QAccessible::Name), name);
    // A label shows the name as its text, a button as its caption.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), name);
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(button->text(), name);
}

void tst_layout::windows_data()
{
    QTest::addColumn<QString>("win");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    // Title bar: system menu with close button, and minimise; never maximise.
    QTest::addColumn<bool>("systemMenu");
    QTest::addColumn<bool>("minimise");

    QTest::newRow("server") << "server"
                            << "Quillet Server" << 1159 << 431 << true << true;
    QTest::newRow("client") << "client"
                            << "Quillet Client" << 1159 << 431 << true << true;
    // The same caption in both programs.
    QTest::newRow("config") << "config"
                            << "Quillet Server" << 320 << 204 << false << false;
}

void tst_layout::windows()
{
    QFETCH(QString, win);
    QFETCH(QString, caption);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, systemMenu);
    QFETCH(bool, minimise);

    QWidget *w = window(win);
    QCOMPARE(w->windowTitle(), caption);

    const QSize size = area(win)->size();
    QVERIFY2(Near(size.width(), width) && Near(size.height(), height),
             qPrintable(QStringLiteral("client area %1 x %2").arg(size.width()).arg(size.height())));
    // Resizable by its border: nothing fixes the size.
    QVERIFY(w->minimumSize() != w->maximumSize());
    // Larger, but never so small that a control is cut.
    const QSize before = w->size();
    w->resize(1, 1);
    const QSize shrunk = area(win)->size();
    w->resize(before);
    QVERIFY2(Near(shrunk.width(), width) && Near(shrunk.height(), height),
             qPrintable(QStringLiteral("shrunk to %1 x %2").arg(shrunk.width()).arg(shrunk.height())));

    const Qt::WindowFlags flags = w->windowFlags();
    // Without CustomizeWindowHint the window system would add its default buttons.
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QCOMPARE(flags.testFlag(Qt::WindowSystemMenuHint), systemMenu);
    QCOMPARE(flags.testFlag(Qt::WindowCloseButtonHint), systemMenu);
    QCOMPARE(flags.testFlag(Qt::WindowMinimizeButtonHint), minimise);
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));

    QVERIFY(Near(w->font().pixelSize(), 18));
}

void tst_layout::fitRule_data()
{
    QTest::addColumn<QSize>("design");
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<QSize>("size");

    const QSize client(927, 370);
    const QPoint place(146, 126);
    const QMargins frame(1, 11, 1, 1);
    QTest::newRow("room to spare: as designed")
        << client << place << QRect(0, 0, 1280, 1024) << frame << place << client;
    QTest::newRow("exactly room") << client << QPoint(0, 0) << QRect(0, 0, 929, 382) << frame << QPoint(0, 0) << client;
    // 1600 x 1000 at scale 2.
    QTest::newRow("narrow and short") << client << place << QRect(0, 0, 800, 500) << frame << QPoint(0, 118)
                                      << QSize(798, 370);
    // 1366 x 768 at scale 1.5.
    QTest::newRow("narrow") << client << place << QRect(0, 0, 911, 512) << frame << QPoint(0, 126) << QSize(909, 370);
    QTest::newRow("short") << client << place << QRect(0, 0, 1280, 300) << frame << QPoint(146, 0) << QSize(927, 288);
    QTest::newRow("room, but not at the place")
        << client << place << QRect(0, 0, 1000, 1000) << frame << QPoint(71, 126) << client;
    QTest::newRow("panel on the left") << client << place << QRect(200, 0, 700, 500) << frame << QPoint(200, 118)
                                       << QSize(698, 370);
    QTest::newRow("second screen on the right")
        << client << place << QRect(1280, 0, 1920, 1080) << frame << QPoint(1280, 126) << client;
    QTest::newRow("no frame") << client << place << QRect(0, 0, 800, 500) << QMargins() << QPoint(0, 126)
                              << QSize(800, 370);
}

// The size rule alone: the design where the area holds the window with its
// frame; otherwise the most the area holds, which is also the least size the
// window may be given, the frame moved in onto the area.
void tst_layout::fitRule()
{
    QFETCH(QSize, design);
    QFETCH(QPoint, place);
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QPoint, position);
    QFETCH(QSize, size);

    const WindowFit fit = FitWindow(design, place, available, frame);
    QCOMPARE(fit.size, size);
    QCOMPARE(fit.minimum, size);
    QCOMPARE(fit.position, position);
    QVERIFY(available.contains(QRect(fit.position, fit.size.grownBy(frame))));
}

void tst_layout::fitsTheScreen_data()
{
    QTest::addColumn<QString>("win");
    QTest::addColumn<int>("width"); // of the client area, design pixels
    QTest::addColumn<int>("height");
    QTest::addColumn<QString>("last"); // the control Tab reaches last

    QTest::newRow("server") << "server" << 1159 << 431 << "lbClients";
    QTest::newRow("client") << "client" << 1159 << 431 << "btSend";
    QTest::newRow("config") << "config" << 320 << 204 << "btSave";
}

// On this screen: the window lies within the available area, frame and all,
// and may be made as small as it; where the design fits it is the design,
// unscrolled; where not, Tab reaches every control and scrolls it into view.
void tst_layout::fitsTheScreen()
{
    QFETCH(QString, win);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QString, last);

    QWidget *w = window(win);
    QWidget *a = area(win);
    auto *scroll = w->findChild<QScrollArea *>(QStringLiteral("clientScroll"));
    QVERIFY(a && scroll);
    const QRect available = w->screen()->availableGeometry();
    const QString seen = QStringLiteral("window %1,%2 %3 x %4 (frame %5 x %6) on %7 x %8")
                             .arg(w->x())
                             .arg(w->y())
                             .arg(w->width())
                             .arg(w->height())
                             .arg(w->frameGeometry().width())
                             .arg(w->frameGeometry().height())
                             .arg(available.width())
                             .arg(available.height());
    QVERIFY2(available.contains(w->frameGeometry()), qPrintable(seen));
    QVERIFY2(w->minimumWidth() <= available.width() && w->minimumHeight() <= available.height(), qPrintable(seen));

    // What the window adds to its client area (a menu bar), and the frame.
    const QSize design(qRound(width * Scale()), qRound(height * Scale()));
    const QSize chrome = w->size() - scroll->size();
    const QSize frame = w->frameGeometry().size() - w->size();
    if (available.width() >= design.width() + chrome.width() + frame.width() &&
        available.height() >= design.height() + chrome.height() + frame.height())
    {
        QCOMPARE(w->size(), design + chrome);
        QCOMPARE(w->minimumSize(), design + chrome);
        QCOMPARE(scroll->viewport()->size(), design);
        QVERIFY(!scroll->horizontalScrollBar()->isVisible() && !scroll->verticalScrollBar()->isVisible());
        return;
    }
    // As large as the screen allows in the direction that lacks room.
    QVERIFY2(w->width() + frame.width() == available.width() || w->height() + frame.height() == available.height(),
             qPrintable(seen));
    QCOMPARE(a->size(), design);

    // Tab from the first control on: each one it reaches is scrolled into view.
    // Send takes part as when connected.
    auto *send = w->findChild<QPushButton *>(QStringLiteral("btSend"));
    const bool sendEnabled = send && send->isEnabled();
    if (send)
        send->setEnabled(true);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    const QList<QWidget *> controls = a->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    QWidget *first =
        w->findChild<QWidget *>(win == QLatin1String("config") ? QStringLiteral("edIP") : QStringLiteral("edServerIP"));
    QVERIFY(first);
    first->setFocus(Qt::TabFocusReason);
    QStringList reached;
    for (int i = 0; i < 10 && reached.value(reached.size() - 1) != last; ++i)
    {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus && controls.contains(focus));
        reached << focus->objectName();
        const QRect shown(focus->mapTo(scroll->viewport(), QPoint(0, 0)), focus->size());
        const QRect view = scroll->viewport()->rect();
        // Whole, or filling the view along a side it is longer than.
        const auto inView = [](int start, int length, int viewLength)
        {
            return length <= viewLength ? start >= 0 && start + length <= viewLength
                                        : start <= 0 && start + length >= viewLength;
        };
        QVERIFY2(inView(shown.x(), shown.width(), view.width()) && inView(shown.y(), shown.height(), view.height()),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4 x %5 is not in the view, %6 x %7")
                                .arg(focus->objectName())
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(shown.width())
                                .arg(shown.height())
                                .arg(view.width())
                                .arg(view.height())));
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    if (send)
        send->setEnabled(sendEnabled);
    QCOMPARE(reached.value(reached.size() - 1), last);
}

void tst_layout::serverStatusLight()
{
    auto *light = m_server->shServerStatus;
    CheckLight(light, QColor(255, 0, 0), QStringLiteral("Stopped"));

    m_server->edServerIP->setText(QStringLiteral("127.0.0.1"));
    m_server->edServerPort->setText(QString::number(FreePort()));
    QTest::mouseClick(m_server->btStart, Qt::LeftButton);
    QCOMPARE(m_server->btStart->text(), QStringLiteral("Stop"));
    CheckLight(light, QColor(0, 255, 0), QStringLiteral("Running"));

    QTest::mouseClick(m_server->btStart, Qt::LeftButton);
    QCOMPARE(m_server->btStart->text(), QStringLiteral("Start"));
    CheckLight(light, QColor(255, 0, 0), QStringLiteral("Stopped"));
}

void tst_layout::clientStatusLight()
{
    auto *light = m_client->findChild<StatusCircle *>(QStringLiteral("shClientStatus"));
    auto *ip = m_client->findChild<QLineEdit *>(QStringLiteral("edServerIP"));
    auto *port = m_client->findChild<QLineEdit *>(QStringLiteral("edServerPort"));
    auto *connectButton = m_client->findChild<QPushButton *>(QStringLiteral("btConnect"));
    QVERIFY(light && ip && port && connectButton);
    CheckLight(light, QColor(255, 0, 0), QStringLiteral("Disconnected"));

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    ip->setText(QStringLiteral("127.0.0.1"));
    port->setText(QString::number(listener.serverPort()));
    QTest::mouseClick(connectButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(connectButton->text(), QStringLiteral("Disconnect"), 5000);
    CheckLight(light, QColor(0, 255, 0), QStringLiteral("Connected"));

    QTest::mouseClick(connectButton, Qt::LeftButton);
    QCOMPARE(connectButton->text(), QStringLiteral("Connect"));
    CheckLight(light, QColor(255, 0, 0), QStringLiteral("Disconnected"));
}

void tst_layout::menusByKeyboard_data()
{
    QTest::addColumn<QString>("win");
    QTest::addColumn<QString>("keys"); // F10, Alt (then Down), or Alt+<letter>
    QTest::addColumn<QString>("menu"); // the menu that opens
    QTest::addColumn<QString>("item"); // and the access key of one of its items

    QTest::newRow("server F10") << "server"
                                << "F10"
                                << "mServer"
                                << "x";
    QTest::newRow("server Alt") << "server"
                                << "Alt"
                                << "mServer"
                                << "x";
    QTest::newRow("server Alt+S") << "server"
                                  << "Alt+S"
                                  << "mServer"
                                  << "x";
    QTest::newRow("server Alt+T") << "server"
                                  << "Alt+T"
                                  << "mSettings"
                                  << "c";
    QTest::newRow("client F10") << "client"
                                << "F10"
                                << "mClient"
                                << "x";
    QTest::newRow("client Alt") << "client"
                                << "Alt"
                                << "mClient"
                                << "x";
    QTest::newRow("client Alt+C") << "client"
                                  << "Alt+C"
                                  << "mClient"
                                  << "x";
    QTest::newRow("client Alt+T") << "client"
                                  << "Alt+T"
                                  << "mSettings"
                                  << "c";
}

void tst_layout::menusByKeyboard()
{
    QFETCH(QString, win);
    QFETCH(QString, keys);
    QFETCH(QString, menu);
    QFETCH(QString, item);
    QWidget *w = window(win);
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    auto *bar = w->findChild<QMenuBar *>(QStringLiteral("mMenu"));
    auto *expected = w->findChild<QMenu *>(menu);
    QVERIFY(bar && expected);

    if (keys == QLatin1String("F10"))
    {
        QTest::keyClick(w, Qt::Key_F10);
    }
    else if (keys == QLatin1String("Alt"))
    {
        // Alt alone moves into the menu bar; Down opens the menu there.
        QTest::keyPress(w, Qt::Key_Alt, Qt::AltModifier);
        QTest::keyRelease(w, Qt::Key_Alt, Qt::NoModifier);
        QTRY_VERIFY(bar->hasFocus());
        QTest::keyClick(bar, Qt::Key_Down);
    }
    else
    {
        QTest::keyClick(w, keys.back().toLower().toLatin1(), Qt::AltModifier);
    }
    QTRY_COMPARE(QApplication::activePopupWidget(), expected);

    // The items have access keys too: the one named is in this menu.
    bool found = false;
    for (QAction *action : expected->actions())
        found = found ||
                QKeySequence::mnemonic(action->text()) == QKeySequence(Qt::ALT | QChar(item[0]).toUpper().unicode());
    QVERIFY2(found, qPrintable(item));
    expected->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());
    bar->setActiveAction(nullptr);
}

int main(int argc, char *argv[])
{
    // At 144 ppi (scale 1.2) the 17 and 18 px fonts differ and places need rounding; QT_FONT_DPI
    // set by the caller picks another density. Logical DPI counts only without high-DPI scaling.
    if (!qEnvironmentVariableIsSet("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "144");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QApplication app(argc, argv);
    tst_layout test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_layout.moc"
