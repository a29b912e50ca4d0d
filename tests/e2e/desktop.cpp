/*
 * Runs a throwaway X desktop for end-to-end tests and drives it through command-line tools.
 * Desktop::start brings up Xvfb, then openbox on the display number Xvfb reports, and has to
 * succeed before the queries and input calls mean anything. Those calls go through tool(), which
 * runs one program to its end in environment() and records a failure's text in m_lastFailure; the
 * methods around it parse the printed output or poll it with WaitUntil. AccessibilityBus builds on
 * a started Desktop: it copies that environment, adds a session bus and the accessibility
 * launcher, and reads an application's tree through a Python helper.
 */
#include "desktop.h"

#include "waits.h"

#include <QDir>
#include <QFile>

namespace
{
// Puts a backslash before each regular expression character, since xdotool search takes its name
// as a pattern. A title such as "Log (1)" becomes "Log \(1\)" and so matches its literal brackets.
QString Escaped(const QString &name)
{
    QString out;
    for (const QChar c : name)
    {
        if (QStringLiteral(".[]()*+?{}|^$\\").contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}
} // namespace

Desktop::Desktop(const QSize &screen) : m_screen(screen) {}

Desktop::~Desktop()
{
    // The window manager first, then its display.
    m_wm.reset();
    m_xvfb.reset();
}

// Stops at the first step that fails, with the reason in why. The children already started stay in
// their members until the destructor ends them.
bool Desktop::start(QString &why)
{
    if (!m_home.isValid())
    {
        why = QStringLiteral("no temporary directory");
        return false;
    }
    // -displayfd: the server picks a free display number and writes it to stdout.
    m_xvfb = std::make_unique<Child>();
    m_xvfb->logTo(m_home.filePath(QStringLiteral("xvfb.log")), true);
    m_xvfb->start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("%1x%2x24").arg(m_screen.width()).arg(m_screen.height()), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp")});
    QByteArray number;
    if (!m_xvfb->waitForLine(QByteArray(), 10000, &number))
    {
        why = QStringLiteral("Xvfb did not start: ") + m_xvfb->output();
        return false;
    }
    // The line read is the bare number, so "99" plus its line break becomes ":99". This has to be
    // set before environment() is called below, because that puts m_display into DISPLAY for
    // openbox and for each tool.
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());

    // Home and configuration directories inside the temporary directory keep the settings of the
    // user running the tests away from openbox.
    QDir(m_home.path()).mkpath(QStringLiteral("config"));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    m_wm = std::make_unique<Child>();
    m_wm->setProcessEnvironment(env);
    m_wm->logTo(m_home.filePath(QStringLiteral("openbox.log")));
    m_wm->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    // The result is not needed here: the poll below checks isRunning itself and decides whether
    // the start succeeded.
    m_wm->waitForStarted(10000);
    // Ready once it announces itself on the root window.
    const bool up = WaitUntil(
        [this]
        {
            return m_wm->isRunning() &&
                   tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                       .out.contains("window id");
        },
        10000, 100);
    if (!up)
    {
        why = QStringLiteral("openbox did not start: ") + m_wm->output();
        return false;
    }
    return true;
}

// Built afresh on each call from the test's own environment. Programs under test need it too:
// without DISPLAY and the xcb platform they could open on the developer's real desktop instead of
// this one.
QProcessEnvironment Desktop::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // No accessibility bus to look for.
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    const QString runtime = m_home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // A runtime directory must be accessible to its owner alone. Repeating mkpath and this call is
    // harmless when the directory already exists.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

// A program that ends with a non-zero code still hands back its standard output in out, with ok
// false, so callers can tell an empty answer from a partial one. Failures overwrite m_lastFailure,
// while a success leaves the older text in place.
Desktop::Result Desktop::tool(const QString &program, const QStringList &args, int ms) const
{
    Child p;
    p.setProcessEnvironment(environment());
    p.start(program, args);
    Result r;
    const QString call = program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    if (!p.waitForFinished(ms))
    {
        // The killed process is waited for so that p is not destroyed while it still runs.
        p.kill();
        p.waitForFinished(3000);
        m_lastFailure = call + QStringLiteral(": timed out");
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!r.ok)
        m_lastFailure = call + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// The anchors around the escaped name make the pattern cover the whole title, so a search for
// "Log" does not return a window called "Log viewer".
QList<qulonglong> Desktop::windows(const QString &name) const
{
    // tool() would replace the last failure when the search finds nothing, so the earlier text is
    // saved to be put back.
    const QString kept = m_lastFailure;
    const Result r =
        tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--name"), QLatin1Char('^') + Escaped(name) + '$'});
    // Finding none is an answer, not a failure worth reporting.
    if (!r.ok && r.out.isEmpty())
        m_lastFailure = kept;
    QList<qulonglong> ids;
    // The text after the last line break is an empty piece, which converts to 0 and is dropped; 0
    // is no window id.
    for (const QByteArray &line : r.out.split('\n'))
        if (const qulonglong id = line.trimmed().toULongLong())
            ids.append(id);
    return ids;
}

// Windows listed in except are passed over, so a caller can note the present ids, open a second
// window with the same title and get only the new one. Returns 0 when none turns up within ms.
qulonglong Desktop::waitForWindow(const QString &name, const QList<qulonglong> &except, int ms) const
{
    qulonglong found = 0;
    WaitUntil(
        [&]
        {
            for (const qulonglong id : windows(name))
                if (!except.contains(id))
                {
                    found = id;
                    return true;
                }
            return false;
        },
        ms, 50);
    return found;
}

bool Desktop::waitForNoWindow(const QString &name, int ms) const
{
    return WaitUntil([&] { return windows(name).isEmpty(); }, ms, 50);
}

// IsViewable means that the window and its ancestors are mapped. A window covered by others still
// counts as visible.
bool Desktop::isVisible(qulonglong window) const
{
    return tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)})
        .out.contains("IsViewable");
}

// Reads lines such as "WIDTH=640"; mid(6) and mid(7) skip the key and its equals sign. If neither
// line appears, the returned QSize stays invalid.
QSize Desktop::size(qulonglong window) const
{
    const Result r = tool(QStringLiteral("xdotool"),
                          {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    QSize s;
    for (const QByteArray &line : r.out.split('\n'))
    {
        if (line.startsWith("WIDTH="))
            s.setWidth(line.mid(6).toInt());
        else if (line.startsWith("HEIGHT="))
            s.setHeight(line.mid(7).toInt());
    }
    return s;
}

// Gives the window's outer rectangle, decorations included. A client of 640x480 at (101, 120) with
// extents 1, 1, 20, 5 yields 642x505 at (100, 100). The result is a null QRect when the geometry
// or the extents can't be read.
QRect Desktop::frame(qulonglong window) const
{
    // The client's place on the root window, then the frame's extents:
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom".
    const Result r = tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
    QRect inner;
    for (const QByteArray &raw : r.out.split('\n'))
    {
        const QByteArray line = raw.trimmed();
        // A line without a colon gives index -1, so the whole line is converted, but no prefix
        // below matches it and the value goes unused.
        const int value = line.mid(line.indexOf(':') + 1).trimmed().toInt();
        // The move calls keep the size and the set calls keep the corner, so the order of the
        // lines does not matter.
        if (line.startsWith("Absolute upper-left X:"))
            inner.moveLeft(value);
        else if (line.startsWith("Absolute upper-left Y:"))
            inner.moveTop(value);
        else if (line.startsWith("Width:"))
            inner.setWidth(value);
        else if (line.startsWith("Height:"))
            inner.setHeight(value);
    }
    // A property that isn't set prints no equals sign, so section() returns nothing and the split
    // leaves one element, which fails the count of four.
    const QStringList extents =
        property(window, QStringLiteral("_NET_FRAME_EXTENTS")).section(QLatin1Char('='), 1).split(QLatin1Char(','));
    if (!r.ok || extents.size() != 4)
        return QRect();
    // The property lists left, right, top, bottom, while adjusted() takes left, top, right,
    // bottom; hence the indices 0, 2, 1, 3.
    return inner.adjusted(-extents[0].trimmed().toInt(), -extents[2].trimmed().toInt(), extents[1].trimmed().toInt(),
                          extents[3].trimmed().toInt());
}

// Returns xprop's printed text, name and type included, so callers cut out the value themselves as
// frame() does.
QString Desktop::property(qulonglong window, const QString &atom) const
{
    return QString::fromUtf8(
        tool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), atom}).out.trimmed());
}

bool Desktop::activate(qulonglong window) const
{
    // --sync waits for the window manager to call it active, which can come
    // before the input focus reaches it (or already hold, as a dialog closes).
    return tool(QStringLiteral("xdotool"),
                {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)})
               .ok &&
           waitForFocus(window);
}

// Runs an xdotool query that prints a single window id; 0 stands for no answer.
qulonglong Desktop::windowFrom(const QString &query) const
{
    const QString kept = m_lastFailure;
    const Result r = tool(QStringLiteral("xdotool"), {query});
    // No window at all is an answer while the focus moves.
    if (!r.ok)
        m_lastFailure = kept;
    return r.ok ? r.out.trimmed().toULongLong() : 0;
}

// Both answers must agree: the active window is what the window manager announces, the focus is
// where the X server sends keys. Typing after only the first has changed could lose keys to
// another window.
bool Desktop::waitForFocus(qulonglong window, int ms) const
{
    qulonglong active = 0;
    qulonglong focused = 0;
    // The X server queues the focus change to the program before any key
    // sent after it, so the program activates the window before it reads one.
    const bool held = WaitUntil(
        [&]
        {
            active = windowFrom(QStringLiteral("getactivewindow"));
            focused = windowFrom(QStringLiteral("getwindowfocus"));
            return active == window && focused == window;
        },
        ms, 20);
    if (!held)
        m_lastFailure = QStringLiteral("window %1 did not get the focus: active %2, focused %3")
                            .arg(window)
                            .arg(active)
                            .arg(focused);
    return held;
}

bool Desktop::minimize(qulonglong window) const
{
    return tool(QStringLiteral("xdotool"),
                {QStringLiteral("windowminimize"), QStringLiteral("--sync"), QString::number(window)})
        .ok;
}

// Keys go to whichever window holds the input focus, as no window is named, so activate() the
// target first. The same holds for type().
bool Desktop::key(const QStringList &keys) const
{
    return tool(QStringLiteral("xdotool"),
                QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} + keys)
        .ok;
}

// The "--" ends the options, so a text like "-5" is typed and not read as a switch.
bool Desktop::type(const QString &text) const
{
    return tool(QStringLiteral("xdotool"),
                {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--"), text})
        .ok;
}

// The point is relative to the window's top left corner, and button 1 is the left one. The move
// and the click are chained in one xdotool run.
bool Desktop::click(qulonglong window, const QPoint &at) const
{
    return tool(QStringLiteral("xdotool"),
                // No --sync: it waits forever when the pointer is already there,
                // and the X server handles the move before the click anyway.
                {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                 QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")})
        .ok;
}

// xclip asks the program that owns the selection, so an owner that doesn't answer would hold it
// up; the limit is 5 s. The text comes back untrimmed, and as a null string on failure.
QString Desktop::clipboard() const
{
    const Result r = tool(QStringLiteral("xclip"),
                          {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")}, 5000);
    return r.ok ? QString::fromUtf8(r.out) : QString();
}

AccessibilityBus::~AccessibilityBus()
{
    // The launcher ends the accessibility bus it started, then the session bus goes.
    m_launcher.reset();
    m_session.reset();
}

// The desktop must already be started, since its environment carries the display. The session bus
// comes first because the launcher needs its address to register there.
bool AccessibilityBus::start(const Desktop &desktop, QString &why)
{
    const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
    if (!QFile::exists(launcher))
    {
        why = launcher + QStringLiteral(" is not installed (scripts/setup.sh installs it)");
        return false;
    }
    m_env = desktop.environment();
    m_session = std::make_unique<Child>();
    m_session->setProcessEnvironment(m_env);
    // Without forking, the daemon stays the process that m_session holds, so resetting m_session
    // reaches it. Its address arrives on standard output.
    m_session->start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QByteArray address;
    if (!m_session->waitForLine(QByteArray(), 10000, &address))
    {
        why = QStringLiteral("dbus-daemon did not start: ") + QString::fromLocal8Bit(m_session->readAllStandardError());
        return false;
    }
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address.trimmed()));
    // Desktop::environment() sets this variable to keep programs off the accessibility bus, which
    // here they must join. The next variable makes Qt expose its tree without a screen reader
    // present.
    m_env.remove(QStringLiteral("NO_AT_BRIDGE"));
    m_env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    m_launcher = std::make_unique<Child>();
    m_launcher->setProcessEnvironment(m_env);
    m_launcher->start(launcher, {QStringLiteral("--launch-immediately")});
    m_launcher->waitForStarted(10000);
    // Up once it owns its name on the session bus.
    const bool up = WaitUntil(
        [&]
        {
            Child ask;
            ask.setProcessEnvironment(m_env);
            ask.start(QStringLiteral("dbus-send"),
                      {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                       QStringLiteral("--dest=org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                       QStringLiteral("org.a11y.Bus.GetAddress")});
            // dbus-send exits with an error code while nothing answers to the name, so a clean
            // exit shows that the launcher is serving it.
            return ask.waitForFinished(5000) && ask.exitStatus() == QProcess::NormalExit && ask.exitCode() == 0;
        },
        10000, 100);
    if (!up)
    {
        why = QStringLiteral("the accessibility bus did not start");
        return false;
    }
    return true;
}

// The helper prints one node per line as five fields separated by tabs, the last being a
// comma-separated list of states. An empty list is returned when the helper fails or runs past 20
// s.
QList<AccessibilityBus::Node> AccessibilityBus::tree(const QString &application) const
{
    Child reader;
    reader.setProcessEnvironment(m_env);
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QUILLET_E2E_DIR "/accessibletree.py"), application});
    QList<Node> nodes;
    if (!reader.waitForFinished(20000) || reader.exitStatus() != QProcess::NormalExit || reader.exitCode() != 0)
        return nodes;
    for (const QByteArray &line : reader.readAllStandardOutput().split('\n'))
    {
        const QStringList f = QString::fromUtf8(line).split(QLatin1Char('\t'));
        // Also drops the empty piece after the final line break.
        if (f.size() != 5)
            continue;
        // Splitting first compares whole state names: "showing,focused" sets the showing flag and
        // leaves the selected one false.
        const QStringList states = f[4].split(QLatin1Char(','));
        nodes.append({f[0], f[1], f[2], f[3], states.contains(QStringLiteral("showing")),
                      states.contains(QStringLiteral("selected"))});
    }
    return nodes;
}
