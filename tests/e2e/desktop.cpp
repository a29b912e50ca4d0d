#include "desktop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace
{
// Children get SIGKILL when the test process dies, so a test killed on its
// timeout leaves no X server or program behind.
void DieWithParent(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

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

template <class Done> bool Poll(Done done, int ms, int stepMs = 50)
{
    QDeadlineTimer deadline(ms);
    for (;;)
    {
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(stepMs);
    }
}
} // namespace

Child::Child(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QString &logFile,
             const QString &workingDir, Stdout out)
    : m_log(logFile)
{
    DieWithParent(m_process);
    m_process.setProcessEnvironment(env);
    if (!workingDir.isEmpty())
        m_process.setWorkingDirectory(workingDir);
    if (out == Stdout::Readable)
    {
        m_process.setStandardErrorFile(logFile);
    }
    else
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logFile);
    }
    m_process.start(program, args);
    m_process.waitForStarted(10000);
}

Child::~Child()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool Child::waitForExit(int ms)
{
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
}

QString Child::output() const
{
    QFile log(m_log);
    if (!log.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(log.readAll());
}

Desktop::Desktop() = default;

Desktop::~Desktop()
{
    // The window manager first, then its display.
    m_wm.reset();
    m_xvfb.reset();
}

bool Desktop::start(QString &why)
{
    if (!m_home.isValid())
    {
        why = QStringLiteral("no temporary directory");
        return false;
    }
    // -displayfd: the server picks a free display number and writes it to stdout.
    m_xvfb = std::make_unique<Child>(
        QStringLiteral("Xvfb"),
        QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")},
        QProcessEnvironment::systemEnvironment(), m_home.filePath(QStringLiteral("xvfb.log")), QString(),
        Child::Stdout::Readable);
    QProcess &x = m_xvfb->process();
    x.setReadChannel(QProcess::StandardOutput);
    QDeadlineTimer deadline(10000);
    QByteArray number;
    while (!number.contains('\n') && x.state() == QProcess::Running && !deadline.hasExpired())
    {
        x.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        number += x.readAllStandardOutput();
    }
    if (!number.contains('\n'))
    {
        why = QStringLiteral("Xvfb did not start: ") + m_xvfb->output();
        return false;
    }
    m_display = QLatin1Char(':') + QString::fromLatin1(number.trimmed());

    QDir(m_home.path()).mkpath(QStringLiteral("config"));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    m_wm = std::make_unique<Child>(QStringLiteral("openbox"), QStringList{QStringLiteral("--sm-disable")}, env,
                                   m_home.filePath(QStringLiteral("openbox.log")));
    // Ready once it announces itself on the root window.
    const bool up = Poll(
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
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

Desktop::Result Desktop::tool(const QString &program, const QStringList &args, int ms) const
{
    QProcess p;
    DieWithParent(p);
    p.setProcessEnvironment(environment());
    p.start(program, args);
    Result r;
    const QString call = program + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    if (!p.waitForFinished(ms))
    {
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

QList<qulonglong> Desktop::windows(const QString &name) const
{
    const QString kept = m_lastFailure;
    const Result r =
        tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--name"), QLatin1Char('^') + Escaped(name) + '$'});
    // Finding none is an answer, not a failure worth reporting.
    if (!r.ok && r.out.isEmpty())
        m_lastFailure = kept;
    QList<qulonglong> ids;
    for (const QByteArray &line : r.out.split('\n'))
        if (const qulonglong id = line.trimmed().toULongLong())
            ids.append(id);
    return ids;
}

qulonglong Desktop::waitForWindow(const QString &name, const QList<qulonglong> &except, int ms) const
{
    qulonglong found = 0;
    Poll(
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
        ms);
    return found;
}

bool Desktop::waitForNoWindow(const QString &name, int ms) const
{
    return Poll([&] { return windows(name).isEmpty(); }, ms);
}

bool Desktop::isVisible(qulonglong window) const
{
    return tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)})
        .out.contains("IsViewable");
}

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

QString Desktop::property(qulonglong window, const QString &atom) const
{
    return QString::fromUtf8(
        tool(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window), atom}).out.trimmed());
}

bool Desktop::activate(qulonglong window) const
{
    return tool(QStringLiteral("xdotool"),
                {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)})
        .ok;
}

bool Desktop::minimize(qulonglong window) const
{
    return tool(QStringLiteral("xdotool"),
                {QStringLiteral("windowminimize"), QStringLiteral("--sync"), QString::number(window)})
        .ok;
}

bool Desktop::key(const QStringList &keys) const
{
    return tool(QStringLiteral("xdotool"),
                QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} + keys)
        .ok;
}

bool Desktop::type(const QString &text) const
{
    return tool(QStringLiteral("xdotool"),
                {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--"), text})
        .ok;
}

bool Desktop::click(qulonglong window, const QPoint &at) const
{
    return tool(QStringLiteral("xdotool"),
                // No --sync: it waits forever when the pointer is already there,
                // and the X server handles the move before the click anyway.
                {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                 QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")})
        .ok;
}

QString Desktop::clipboard() const
{
    const Result r = tool(QStringLiteral("xclip"),
                          {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")}, 5000);
    return r.ok ? QString::fromUtf8(r.out) : QString();
}
