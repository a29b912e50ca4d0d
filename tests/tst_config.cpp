#include "boxrecorder.h"
#include "config.h"
#include "errorreport.h"
#include "formlayout.h"
#include "fulldisk.h"
#include "serverconfig.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace
{

// Builds the message expected for port text that does not convert. The text is quoted unchanged,
// so a trailing blank stays visible: "5600 " is an invalid integer.
QString Invalid(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1String("\" is an invalid integer");
}

void Type(QLineEdit *edit, const QString &text)
{
    // keyClicks inserts at the cursor, so without the clear the new text would mix with what the
    // edit already shows. An empty text sends no keys and leaves the edit blank.
    edit->clear();
    QTest::keyClicks(edit, text);
}

// Gives the focus as an object name, so a failed comparison prints which widget had it. The
// placeholder covers the case where no widget has the focus.
QString FocusName()
{
    const QWidget *w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<none>");
}

// Counts the activations of one window.
class ActivationCounter : public QObject
{
public:
    // The window must outlive the counter, because the destructor calls back into it to remove the
    // filter. A counter local to a test meets this, as cleanup() deletes the dialog later.
    explicit ActivationCounter(QWidget *window) : m_window(window) { window->installEventFilter(this); }
    ~ActivationCounter() override { m_window->removeEventFilter(this); }
    // Only ever grows; a test keeps an earlier value and waits for a larger one.
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::WindowActivate)
            ++count;
        // Returning false passes the event on, so counting does not change how the window reacts.
        return false;
    }

private:
    // Not owned.
    QWidget *m_window;
};

// Both flags start false, so a showing whose steps never ran can't be taken for a success. Tests
// check ran first, since saved is also false when nothing happened.
struct Showing
{
    // Set before the steps start, so it does not say that their checks passed; a failed check is
    // reported by Qt Test itself.
    bool ran = false;   // the steps ran inside an active modal showing of the dialog
    bool saved = false; // what the Settings command returned
};

} // namespace

class tst_config : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls these two around each data row, not just each test function, so rows share no
    // dialog state.
    void init();
    void cleanup();

    void outcome_data();
    void outcome();
    void rejectedSave_data();
    void rejectedSave();
    void invalidPortText_data();
    void invalidPortText();
    void busyShowsNothing();
    void closedShowingDoesNotReuseSave();
    void oldAddressFromFirstActivation_data();
    void oldAddressFromFirstActivation();
    void tabSkipsCancel();
    void enterAndEscapePressNothing_data();
    void enterAndEscapePressNothing();
    void windowFrame();
    void failedSaveKeepsOldAddress_data();
    void failedSaveKeepsOldAddress();

private:
    Showing Settings(QString &ip, quint16 &port, const std::function<void()> &steps);
    Showing During(const std::function<void()> &command, const std::function<void()> &steps);

    std::unique_ptr<QTemporaryDir> m_dir;
    // The current directory before init() changed it; cleanup() restores it.
    QString m_oldCurrent;
    std::unique_ptr<TfConfig> m_dialog;
    // Captures message boxes while it exists. A test that needs real boxes resets it.
    std::unique_ptr<BoxRecorder> m_boxes;
};

void tst_config::init()
{
    // Must be read before setCurrent() below, or cleanup() would return to the temporary
    // directory.
    m_oldCurrent = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // Built after the directory change, so a relative path used from here on resolves inside the
    // temporary directory.
    m_dialog = std::make_unique<TfConfig>();
    // Constructing the dialog must set the global fConfig to it; cleanup() checks that it is null
    // again after destruction.
    QCOMPARE(fConfig, m_dialog.get());
    m_boxes = std::make_unique<BoxRecorder>();
}

// Tears everything down first and judges last: a failing QVERIFY returns at once, and would
// otherwise skip the remaining teardown and leak state into the next row.
void tst_config::cleanup()
{
    QWidget *modal = QApplication::activeModalWidget();
    // The class name is copied while the window surely exists. After the resets below the pointer
    // may dangle, so it is then only tested for null.
    const QString leftOpen = modal ? modal->metaObject()->className() : QString();
    if (modal)
        modal->close();
    m_boxes.reset();
    m_dialog.reset();
    // Leave the temporary directory before deleting it, as some platforms refuse to remove a
    // process's current directory.
    QDir::setCurrent(m_oldCurrent);
    m_dir.reset();
    QVERIFY2(!modal, qPrintable(QStringLiteral("modal window left open: ") + leftOpen));
    QVERIFY(!fConfig);
}

// Runs the Settings command; steps run inside the showing once the dialog is active, so its first
// activation has recorded the old address. A showing the steps leave open is closed after them: a
// failed step fails the test instead of hanging it.
Showing tst_config::Settings(QString &ip, quint16 &port, const std::function<void()> &steps)
{
    bool saved = false;
    Showing showing = During([&] { saved = ShowServerConfig(false, ip, port); }, steps);
    showing.saved = saved;
    return showing;
}

// Runs a command that shows the dialog, with steps inside the showing as Settings does.
Showing tst_config::During(const std::function<void()> &command, const std::function<void()> &steps)
{
    Showing showing;
    QTimer start;
    start.setSingleShot(true);
    connect(&start, &QTimer::timeout, this,
            [&]
            {
                if (QApplication::activeModalWidget() == m_dialog.get() && QTest::qWaitForWindowActive(m_dialog.get()))
                {
                    showing.ran = true;
                    steps();
                }
                if (m_dialog->isVisible())
                    m_dialog->close();
            });
    start.start(0);
    command();
    return showing;
}

void tst_config::outcome_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("typedIP");
    QTest::addColumn<QString>("typedPort");
    // Chooses how the dialog is closed and is also the value expected in sButton afterwards; empty
    // means closed without either button.
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("resultIP");
    QTest::addColumn<int>("resultPort");

    // clang-format off
    // The caller's port is given as the port edit must show it.
    //                                 caller's address   typed            ending    result
    QTest::newRow("save")              << "1.2.3.4" << "5600" << "5.6.7.8" << "6000"  << "save"   << "5.6.7.8" << 6000;
    // Port 0 from the caller is shown as an empty edit, not as "0".
    QTest::newRow("save from empty")   << ""        << ""     << "srv.lan" << "80"    << "save"   << "srv.lan" << 80;
    // Only a truly empty address is refused. Two blanks pass and come back untrimmed.
    QTest::newRow("save blank IP")     << "1.2.3.4" << "5600" << "  "      << "5600"  << "save"   << "  "      << 5600;
    // The port is cut to 16 bits: 70000 - 65536 = 4464.
    QTest::newRow("save 70000 wraps")  << "1.2.3.4" << "5600" << "1.2.3.4" << "70000" << "save"   << "1.2.3.4" << 4464;
    QTest::newRow("cancel")            << "1.2.3.4" << "5600" << "5.6.7.8" << "6000"  << "cancel" << "1.2.3.4" << 5600;
    // The empty port text converts to 0 for the caller, and Cancel must leave that 0 in place.
    QTest::newRow("cancel from empty") << ""        << ""     << "srv.lan" << "80"    << "cancel" << ""        << 0;
    QTest::newRow("closed otherwise")  << "1.2.3.4" << "5600" << "5.6.7.8" << "6000"  << ""       << "1.2.3.4" << 5600;
    // clang-format on
}

void tst_config::outcome()
{
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, typedIP);
    QFETCH(QString, typedPort);
    QFETCH(QString, ending);
    QFETCH(QString, resultIP);
    QFETCH(int, resultPort);

    // Left over from an earlier showing: the command must refill the edits.
    m_dialog->edIP->setText(QStringLiteral("stale"));
    // Differs from the port in every row, so the check in the steps can only pass if the edits
    // were refilled.
    m_dialog->edPort->setText(QStringLiteral("1"));

    QString serverIP = ip;
    // An empty string converts to 0, which gives the "from empty" rows their port.
    quint16 serverPort = quint16(port.toUInt());
    // A failed check inside the steps returns from the lambda only. Settings() then closes the
    // dialog and the checks below still run.
    const Showing showing = Settings(serverIP, serverPort,
                                     [&]
                                     {
                                         QCOMPARE(m_dialog->edIP->text(), ip);
                                         QCOMPARE(m_dialog->edPort->text(), port);
                                         // No button counts as pressed when a showing starts.
                                         QCOMPARE(m_dialog->sButton, QString());
                                         Type(m_dialog->edIP, typedIP);
                                         Type(m_dialog->edPort, typedPort);
                                         if (ending == QLatin1String("save"))
                                             QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
                                         else if (ending == QLatin1String("cancel"))
                                             QTest::mouseClick(m_dialog->btCancel, Qt::LeftButton);
                                         else
                                             m_dialog->close();
                                     });
    QVERIFY(showing.ran);
    QCOMPARE(showing.saved, ending == QLatin1String("save"));
    QCOMPARE(serverIP, resultIP);
    QCOMPARE(int(serverPort), resultPort);
    QCOMPARE(m_dialog->sButton, ending);
    // After Save the fields hold the new address, after Cancel the caller's old one. For a dialog
    // closed without a button they are left unchecked.
    if (!ending.isEmpty())
    {
        QCOMPARE(m_dialog->sIP, resultIP);
        QCOMPARE(int(m_dialog->iPort), resultPort);
    }
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_config::rejectedSave_data()
{
    QTest::addColumn<QString>("typedIP");
    QTest::addColumn<QString>("typedPort");
    // What iPort holds after the refusal. The port is stored even when the save fails, so the "IP
    // empty" row expects 5600 here.
    QTest::addColumn<int>("rejectedPort");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");

    const QString badPort = QStringLiteral("Invalid or missing port!");
    // With both edits wrong, only the port is reported.
    QTest::newRow("both empty") << ""
                                << "" << 0 << badPort << "edPort";
    // An empty port and a typed 0 both end as port 0 with the same message; neither counts as an
    // invalid integer.
    QTest::newRow("port 0, IP empty") << ""
                                      << "0" << 0 << badPort << "edPort";
    QTest::newRow("port 0") << "10.0.0.5"
                            << "0" << 0 << badPort << "edPort";
    // 65536 - 65536 = 0, so the wrapped value is refused like a typed 0.
    QTest::newRow("port 65536 wraps to 0") << "10.0.0.5"
                                           << "65536" << 0 << badPort << "edPort";
    // The port is good here, so the check of the address is reached.
    QTest::newRow("IP empty") << ""
                              << "5600" << 5600 << "Missing IP address!"
                              << "edIP";
}

void tst_config::rejectedSave()
{
    QFETCH(QString, typedIP);
    QFETCH(QString, typedPort);
    QFETCH(int, rejectedPort);
    QFETCH(QString, message);
    QFETCH(QString, focus);

    QString serverIP = QStringLiteral("10.0.0.9");
    quint16 serverPort = 7000;
    const Showing showing = Settings(serverIP, serverPort,
                                     [&]
                                     {
                                         Type(m_dialog->edIP, typedIP);
                                         Type(m_dialog->edPort, typedPort);
                                         QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
                                         // Exactly one box per click, even when both edits are
                                         // wrong.
                                         QCOMPARE(m_boxes->boxes.size(), 1);
                                         const ShownBox box = m_boxes->boxes.first();
                                         QVERIFY(box.kind == BoxKind::Error);
                                         QCOMPARE(box.caption, QStringLiteral("Configuration error"));
                                         QCOMPARE(box.text, message);
                                         // The focus must land on the edit at fault, ready for
                                         // correction.
                                         QCOMPARE(FocusName(), focus);
                                         QVERIFY(m_dialog->isVisible());
                                         // A refused save is not an ending: the dialog stays open
                                         // and no button is recorded.
                                         QCOMPARE(m_dialog->sButton, QString());
                                         // The rejected values stay in the fields until Cancel.
                                         QCOMPARE(int(m_dialog->iPort), rejectedPort);
                                         QCOMPARE(m_dialog->sIP, typedIP);
                                         QTest::mouseClick(m_dialog->btCancel, Qt::LeftButton);
                                     });
    QVERIFY(showing.ran);
    QVERIFY(!showing.saved);
    // The caller's variables keep their values, although the dialog's fields held the rejected
    // ones for a while.
    QCOMPARE(serverIP, QStringLiteral("10.0.0.9"));
    QCOMPARE(int(serverPort), 7000);
    QCOMPARE(m_dialog->sButton, QStringLiteral("cancel"));
    // Cancel overwrites the rejected values with the address recorded when the showing began.
    QCOMPARE(m_dialog->sIP, QStringLiteral("10.0.0.9"));
    QCOMPARE(int(m_dialog->iPort), 7000);
}

// Texts that fail to convert at all, as opposed to numbers that are refused. Blanks are not
// trimmed, so "5600 " fails although its digits are fine.
void tst_config::invalidPortText_data()
{
    QTest::addColumn<QString>("typedPort");

    QTest::newRow("letters") << "abc";
    QTest::newRow("trailing blank") << "5600 ";
    QTest::newRow("leading blank") << " 5600";
    QTest::newRow("blank only") << " ";
}

void tst_config::invalidPortText()
{
    QFETCH(QString, typedPort);

    QString serverIP = QStringLiteral("10.0.0.5");
    quint16 serverPort = 5600;
    const Showing showing = Settings(serverIP, serverPort,
                                     [&]
                                     {
                                         // Marker values that match neither the caller's address
                                         // nor the typed one, so any write to the fields shows up
                                         // below.
                                         m_dialog->iPort = 1234;
                                         m_dialog->sIP = QStringLiteral("before");
                                         Type(m_dialog->edIP, QStringLiteral("192.168.1.10"));
                                         Type(m_dialog->edPort, typedPort);
                                         QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
                                         QCOMPARE(m_boxes->boxes.size(), 1);
                                         QVERIFY(m_boxes->boxes.first().kind == BoxKind::Error);
                                         QCOMPARE(m_boxes->boxes.first().text, Invalid(typedPort));
                                         QVERIFY(m_dialog->isVisible());
                                         // Unlike in rejectedSave(), nothing is stored: the
                                         // conversion fails before either field is assigned.
                                         QCOMPARE(int(m_dialog->iPort), 1234);
                                         QCOMPARE(m_dialog->sIP, QStringLiteral("before"));
                                         QCOMPARE(m_dialog->sButton, QString());

                                         // The same showing must still be usable; only the port is
                                         // retyped, and the address typed earlier is saved with
                                         // it.
                                         Type(m_dialog->edPort, QStringLiteral("6000"));
                                         QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
                                     });
    QVERIFY(showing.ran);
    QVERIFY(showing.saved);
    QCOMPARE(serverIP, QStringLiteral("192.168.1.10"));
    QCOMPARE(int(serverPort), 6000);
    // Still the one box from the first click, so the second save raised none.
    QCOMPARE(m_boxes->boxes.size(), 1);
}

void tst_config::busyShowsNothing()
{
    // A showing would refill this edit and clear sButton, so both values surviving proves that
    // none was begun.
    m_dialog->edIP->setText(QStringLiteral("untouched"));
    m_dialog->sButton = QStringLiteral("cancel");

    // Closes the dialog should it open anyway, so the test fails rather than hangs.
    bool fired = false;
    // Tells a dialog that opened and was closed by the guard from one that never opened.
    bool opened = false;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this,
            [&]
            {
                fired = true;
                if (QWidget *modal = QApplication::activeModalWidget())
                {
                    opened = true;
                    modal->close();
                }
            });
    // Must be started before the call: if the dialog did open, no later line would run until it
    // closed.
    guard.start(0);

    QString serverIP = QStringLiteral("10.0.0.5");
    quint16 serverPort = 5600;
    QVERIFY(!ShowServerConfig(true, serverIP, serverPort));
    // When the call returns at once, no event loop has run yet. Waiting for the guard gives it its
    // chance to look, or the check of opened would prove nothing.
    QTRY_VERIFY(fired);
    QVERIFY(!opened);
    QVERIFY(!m_dialog->isVisible());
    QCOMPARE(serverIP, QStringLiteral("10.0.0.5"));
    QCOMPARE(int(serverPort), 5600);
    QCOMPARE(m_dialog->edIP->text(), QStringLiteral("untouched"));
    QCOMPARE(m_dialog->sButton, QStringLiteral("cancel"));
    QVERIFY(m_boxes->boxes.isEmpty());
}

// Shows the same dialog object twice. The first showing leaves "save" in sButton, and the second,
// closed without a button, must not be read as another save.
void tst_config::closedShowingDoesNotReuseSave()
{
    QString serverIP = QStringLiteral("10.0.0.5");
    quint16 serverPort = 5600;
    Showing showing = Settings(serverIP, serverPort,
                               [&]
                               {
                                   // The address edit is left as the command filled it, so only
                                   // the port changes.
                                   Type(m_dialog->edPort, QStringLiteral("6000"));
                                   QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
                               });
    QVERIFY(showing.ran);
    QVERIFY(showing.saved);
    QCOMPARE(int(serverPort), 6000);

    serverIP = QStringLiteral("10.0.0.9");
    serverPort = 7000;
    showing = Settings(serverIP, serverPort,
                       [&]
                       {
                           // Typed but never saved, so 8000 must not reach the caller.
                           Type(m_dialog->edPort, QStringLiteral("8000"));
                           m_dialog->close();
                       });
    QVERIFY(showing.ran);
    QVERIFY(!showing.saved);
    // Empty rather than "save", so the value was cleared for the second showing.
    QCOMPARE(m_dialog->sButton, QString());
    QCOMPARE(serverIP, QStringLiteral("10.0.0.9"));
    QCOMPARE(int(serverPort), 7000);
}

// Two ways for the dialog to be activated a second time within one showing.
void tst_config::oldAddressFromFirstActivation_data()
{
    QTest::addColumn<bool>("throughMessageBox");

    QTest::newRow("message box closes") << true;
    QTest::newRow("user returns from another window") << false;
}

void tst_config::oldAddressFromFirstActivation()
{
    QFETCH(bool, throughMessageBox);

    // A real box here: its closing is what activates the dialog again.
    m_boxes.reset();
    // Created before the showing, so its first activation is counted too.
    ActivationCounter activations(m_dialog.get());

    QString serverIP = QStringLiteral("10.0.0.5");
    quint16 serverPort = 5600;
    Showing showing = Settings(serverIP, serverPort,
                               [&]
                               {
                                   // Settings() has already waited for the dialog to become
                                   // active, so this includes the first activation.
                                   const int first = activations.count;
                                   QVERIFY(first >= 1);
                                   // If a later activation recorded the address again, Cancel
                                   // would bring back this text instead of 10.0.0.5.
                                   Type(m_dialog->edIP, QStringLiteral("typed.host"));
                                   // Port 0 makes Save fail, which is what raises the message box
                                   // in the first row.
                                   Type(m_dialog->edPort, QStringLiteral("0"));
                                   if (throughMessageBox)
                                   {
                                       SeenBox seen;
                                       QTimer closer;
                                       closer.setSingleShot(true);
                                       // The click on Save blocks while a real box is open, so the
                                       // closing has to be queued beforehand and run from the
                                       // box's own event loop.
                                       connect(&closer, &QTimer::timeout, this, [&] { seen = CloseNextRealBox(); });
                                       closer.start(0);
                                       QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
                                       // Waits until the box has been seen, before seen and
                                       // closer, which the lambda refers to, go out of scope.
                                       QTRY_VERIFY(!seen.caption.isEmpty());
                                       QCOMPARE(seen.caption, QStringLiteral("Configuration error"));
                                       QCOMPARE(seen.text, QStringLiteral("Invalid or missing port!"));
                                       // Wider than its short text needs, so the caption shows whole.
                                       QVERIFY2(seen.width >= MessageBoxMinimumWidth(seen.caption),
                                                qPrintable(QString::number(seen.width)));
                                       // What the window system does when the box closes; the offscreen platform leaves
                                       // it to us.
                                       m_dialog->activateWindow();
                                   }
                                   else
                                   {
                                       // A child of the modal dialog is not blocked by it, so this
                                       // window can take the activation. Being a local, it is
                                       // destroyed before its parent.
                                       QWidget other(m_dialog.get(), Qt::Window);
                                       other.show();
                                       QVERIFY(QTest::qWaitForWindowActive(&other));
                                       other.close();
                                       m_dialog->activateWindow();
                                   }
                                   QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));
                                   // Without a proven second activation the test could pass
                                   // without ever reaching the case it is about.
                                   QTRY_VERIFY(activations.count > first);
                                   QTest::mouseClick(m_dialog->btCancel, Qt::LeftButton);
                               });
    QVERIFY(showing.ran);
    QVERIFY(!showing.saved);
    QCOMPARE(m_dialog->sButton, QStringLiteral("cancel"));
    // The address from the first activation, not the typed host and port 0.
    QCOMPARE(m_dialog->sIP, QStringLiteral("10.0.0.5"));
    QCOMPARE(int(m_dialog->iPort), 5600);

    // The next showing records its own address.
    serverIP = QStringLiteral("10.0.0.9");
    serverPort = 7000;
    showing = Settings(serverIP, serverPort, [&] { QTest::mouseClick(m_dialog->btCancel, Qt::LeftButton); });
    QVERIFY(showing.ran);
    QCOMPARE(m_dialog->sIP, QStringLiteral("10.0.0.9"));
    QCOMPARE(int(m_dialog->iPort), 7000);
}

// Walks the focus ring both ways: edIP, edPort, btSave and back to edIP. btCancel must not turn up
// in either direction.
void tst_config::tabSkipsCancel()
{
    QString serverIP = QStringLiteral("10.0.0.5");
    quint16 serverPort = 5600;
    const Showing showing = Settings(serverIP, serverPort,
                                     [&]
                                     {
                                         m_dialog->edIP->setFocus();
                                         QCOMPARE(FocusName(), QStringLiteral("edIP"));
                                         // Goes one step past the wrap, which leaves the focus on
                                         // edPort, where the backward walk starts.
                                         const QStringList forward = {"edPort", "btSave", "edIP", "edPort"};
                                         for (const QString &next : forward)
                                         {
                                             // The key goes to whichever widget has the focus now,
                                             // as that changes with each step.
                                             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                                             QCOMPARE(FocusName(), next);
                                         }
                                         const QStringList backward = {"edIP", "btSave", "edPort"};
                                         for (const QString &next : backward)
                                         {
                                             QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
                                             QCOMPARE(FocusName(), next);
                                         }
                                         // Cancel is left out of the tab order but must still
                                         // answer the mouse.
                                         QTest::mouseClick(m_dialog->btCancel, Qt::LeftButton);
                                     });
    QVERIFY(showing.ran);
    QCOMPARE(m_dialog->sButton, QStringLiteral("cancel"));
}

// A plain QDialog closes on Escape and presses its default button on Enter; these rows pin down
// that neither happens here.
void tst_config::enterAndEscapePressNothing_data()
{
    QTest::addColumn<QString>("focus");
    // Key and modifiers travel as plain ints, and are cast back to their Qt types for the key
    // click.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    QTest::newRow("Return in edIP") << "edIP" << int(Qt::Key_Return) << int(Qt::NoModifier);
    // The keypad key has its own key code and modifier, so it is tested apart from Return.
    QTest::newRow("keypad Enter in edPort") << "edPort" << int(Qt::Key_Enter) << int(Qt::KeypadModifier);
    QTest::newRow("Return on btSave") << "btSave" << int(Qt::Key_Return) << int(Qt::NoModifier);
    QTest::newRow("Escape in edIP") << "edIP" << int(Qt::Key_Escape) << int(Qt::NoModifier);
    QTest::newRow("Escape on btSave") << "btSave" << int(Qt::Key_Escape) << int(Qt::NoModifier);
}

void tst_config::enterAndEscapePressNothing()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, modifiers);

    QString serverIP = QStringLiteral("10.0.0.5");
    quint16 serverPort = 5600;
    const Showing showing = Settings(serverIP, serverPort,
                                     [&]
                                     {
                                         auto *target = m_dialog->findChild<QWidget *>(focus);
                                         // A name in the table that matches no widget fails here
                                         // instead of dereferencing null.
                                         QVERIFY(target);
                                         target->setFocus();
                                         QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
                                         // Lets any queued reaction to the key happen before the
                                         // checks, so a delayed close is not missed.
                                         QCoreApplication::processEvents();
                                         QVERIFY(m_dialog->isVisible());
                                         QCOMPARE(m_dialog->sButton, QString());
                                         // No key has closed the dialog, so the steps do, which
                                         // leaves sButton empty.
                                         m_dialog->close();
                                     });
    QVERIFY(showing.ran);
    QVERIFY(!showing.saved);
    QCOMPARE(m_dialog->sButton, QString());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void tst_config::windowFrame()
{
    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Quillet Server"));
    // Only the title is wanted: no system menu and no close, minimize or maximize button.
    const Qt::WindowFlags flags = m_dialog->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(!flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    // Resizing by the border moves no control.
    m_dialog->show();
    // Shown directly instead of through ShowServerConfig, so this returns without a modal loop.
    // Geometry is read only once the window is on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_dialog.get()));
    QList<QRect> before;
    auto *area = m_dialog->findChild<QWidget *>(QStringLiteral("clientArea"));
    QVERIFY(area);
    // Direct children only, so widgets nested inside a control are not counted or compared.
    const QList<QWidget *> controls = area->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (const QWidget *w : controls)
        before.append(w->geometry());
    QCOMPARE(controls.size(), 7);
    // The numbers are unscaled design positions, so each goes through Scaled() to match the dialog
    // at the current scale.
    QCOMPARE(m_dialog->btCancel->geometry(), QRect(Scaled(216), Scaled(168), Scaled(94), Scaled(31)));
    m_dialog->resize(Scaled(600), Scaled(400));
    // The window system may apply a resize later, so the size is polled before the positions are
    // compared.
    QTRY_COMPARE(m_dialog->size(), QSize(Scaled(600), Scaled(400)));
    for (int i = 0; i < controls.size(); ++i)
        QCOMPARE(controls[i]->geometry(), before[i]);
    m_dialog->hide();
}

void tst_config::failedSaveKeepsOldAddress_data()
{
    QTest::addColumn<QByteArray>("old");

    QTest::newRow("old file") << QByteArray("ip=1.2.3.4\r\nport=4321\r\n");
    QTest::newRow("no file") << QByteArray();
}

// The Settings command as both windows run it, on a disk with no room left:
// one box names the file and the reason, the file stays as it was, and the
// window keeps and shows the address it had. With room again, Save stores it.
void tst_config::failedSaveKeepsOldAddress()
{
    QFETCH(QByteArray, old);

    FullDisk disk;
    if (!disk.why().isEmpty())
        QSKIP(qPrintable(disk.why()));
    QFile file(QString::fromLatin1(ServerConfigFileName));
    if (!old.isEmpty())
    {
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(old), old.size());
        file.close();
    }
    QVERIFY2(disk.fill(), qPrintable(disk.why()));

    QString serverIP = QStringLiteral("1.2.3.4");
    quint16 serverPort = 4321;
    QLineEdit ipEdit(serverIP);
    QLineEdit portEdit(QStringLiteral("4321"));
    const auto command = [&] { RunHandler([&] { RunServerConfig(false, serverIP, serverPort, &ipEdit, &portEdit); }); };
    const auto save = [&]
    {
        Type(m_dialog->edIP, QStringLiteral("10.0.0.5"));
        Type(m_dialog->edPort, QStringLiteral("5600"));
        QTest::mouseClick(m_dialog->btSave, Qt::LeftButton);
    };

    QVERIFY(During(command, save).ran);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QVERIFY(m_boxes->boxes.first().kind == BoxKind::Error);
    QCOMPARE(m_boxes->boxes.first().text,
             QStringLiteral("Cannot write %1: No space left on device")
                 .arg(QDir::current().absoluteFilePath(QString::fromLatin1(ServerConfigFileName))));
    QCOMPARE(serverIP, QStringLiteral("1.2.3.4"));
    QCOMPARE(int(serverPort), 4321);
    QCOMPARE(ipEdit.text(), QStringLiteral("1.2.3.4"));
    QCOMPARE(portEdit.text(), QStringLiteral("4321"));
    QCOMPARE(file.exists(), !old.isEmpty());
    if (!old.isEmpty())
    {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), old);
        file.close();
    }

    disk.release();
    QVERIFY(During(command, save).ran);
    QCOMPARE(m_boxes->boxes.size(), 1);
    QCOMPARE(serverIP, QStringLiteral("10.0.0.5"));
    QCOMPARE(int(serverPort), 5600);
    QCOMPARE(ipEdit.text(), QStringLiteral("10.0.0.5"));
    QCOMPARE(portEdit.text(), QStringLiteral("5600"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("ip=10.0.0.5\r\nport=5600\r\n"));
}

// Supplies main() with a QApplication. The moc include after it is needed because a Q_OBJECT class
// is defined in this source file, not in a header.
QTEST_MAIN(tst_config)
#include "tst_config.moc"
