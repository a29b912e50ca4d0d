#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <vector>

class QTimer;
class TcpConnection;

// Paces snapshots (rosters) to each connection: once one of S bytes goes,
// the next may go S / Rate seconds later. One that comes sooner is held, and
// replaced by any newer one meanwhile; the newest goes when its turn comes.
// However fast clients come and go, rosters then take only a share of what a
// slow reader reads, and its messages never wait behind a pile of them.
class SnapshotPacer : public QObject
{
public:
    static constexpr qint64 Rate = 16 * 1024; // bytes a second, per connection

    explicit SnapshotPacer(QObject *parent = nullptr);

    // True when this snapshot may go now (its successor's turn is then set);
    // false when it is held until its turn.
    bool mayGo(TcpConnection *c, const QByteArray &text);
    // True while some connection holds a snapshot back.
    bool holdsAny() const { return !m_held.empty(); }

private:
    void release();
    void arm(qint64 due);

    QElapsedTimer m_clock;
    std::vector<QPointer<TcpConnection>> m_held; // connections holding one back
    QTimer *m_timer = nullptr;
};
