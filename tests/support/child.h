#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <functional>

// A child process of a test: it dies with the test process (also when the test
// is killed on its timeout) and is ended by its destructor, also when a check
// fails. Standard output and error stay readable unless logTo() sends them to
// a file.
class Child : public QProcess
{
public:
    explicit Child(QObject *parent = nullptr);
    ~Child() override;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Runs in the child before the program starts (a lower limit, say).
    void setChildSetup(std::function<void()> setup) { m_setup = std::move(setup); }
    // Both channels go to the file; with keepStdout, only standard error does.
    void logTo(const QString &file, bool keepStdout = false);
    // What the process wrote to its log so far, for failure messages.
    QString output() const;

    bool isRunning() const { return state() != QProcess::NotRunning; }
    // Waits, with the event loop running, for a line on standard output that
    // starts with prefix (any line for an empty one), and hands it out in line;
    // false when the process ended first or time ran out.
    bool waitForLine(const QByteArray &prefix, int ms, QByteArray *line = nullptr);
    bool waitStopped(int ms);

private:
    std::function<void()> m_setup;
    QString m_log;
    QByteArray m_out;
};
