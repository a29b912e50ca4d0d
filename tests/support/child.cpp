/*
 * Runs a helper process that cannot outlive the test. The constructor installs the hook that runs
 * in the child, so any setup or log file has to be set before start(). Output not sent to a file
 * gathers in one buffer, which successive waitForLine() calls consume.
 */
#include "child.h"

#include "waits.h"

#include <QFile>

#include <csignal>
#include <sys/prctl.h>

Child::Child(QObject *parent) : QProcess(parent)
{
    // The modifier runs between fork and exec, and the death signal survives an ordinary exec.
    setChildProcessModifier(
        [this]
        {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (m_setup)
                m_setup();
        });
}

Child::~Child()
{
    if (state() == QProcess::NotRunning)
        return;
    terminate();
    if (!waitForFinished(3000))
    {
        kill();
        waitForFinished(3000);
    }
}

void Child::logTo(const QString &file, bool keepStdout)
{
    m_log = file;
    if (keepStdout)
    {
        setStandardErrorFile(file);
        return;
    }
    setProcessChannelMode(QProcess::MergedChannels);
    setStandardOutputFile(file);
}

QString Child::output() const
{
    QFile log(m_log);
    return !m_log.isEmpty() && log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

bool Child::waitForLine(const QByteArray &prefix, int ms, QByteArray *line)
{
    bool found = false;
    (void)WaitUntil(
        [&]
        {
            // Reading before the state check lets the last lines of an ended process still match.
            m_out += readAllStandardOutput();
            qsizetype start = 0;
            for (qsizetype end; (end = m_out.indexOf('\n', start)) >= 0; start = end + 1)
            {
                if (!m_out.mid(start, end - start).startsWith(prefix))
                    continue;
                if (line)
                    *line = m_out.mid(start, end - start);
                // Skipped lines go too: "a\nready 1\nb\n" with prefix "ready" leaves "b\n".
                m_out.remove(0, end + 1);
                found = true;
                return true;
            }
            return state() == QProcess::NotRunning;
        },
        ms);
    return found;
}

bool Child::waitStopped(int ms)
{
    return WaitUntil([this] { return state() == QProcess::NotRunning; }, ms);
}
