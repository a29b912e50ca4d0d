#pragma once

#include <QObject>

class QSocketNotifier;

// The signals by which the system or a user asks a program to end (SIGTERM
// from a logout or a kill, SIGINT from Ctrl+C in its terminal, SIGHUP when
// the terminal goes), turned into stopRequested, emitted from the event loop
// so the program can end as its Exit command does. The handler itself only
// notes the signal. One instance at a time; destroying it gives the signals
// back to their earlier handling. Where the system has no such signals, it
// watches nothing.
class StopSignals : public QObject
{
    Q_OBJECT

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // True when the signals are watched.
    bool isWatching() const { return m_notifier != nullptr; }

signals:
    void stopRequested(int signalNumber);

private:
    void readPending();

    QSocketNotifier *m_notifier = nullptr;
};
