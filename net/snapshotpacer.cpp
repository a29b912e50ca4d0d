/*
 * One single-shot timer serves all held connections: mayGo() passes a text or leaves it with its
 * connection and lists that connection, and release() hands over what is due and rearms for the
 * earliest left.
 */
#include "snapshotpacer.h"

#include "tcpconnection.h"

#include <QTimer>

#include <algorithm>
#include <utility>

SnapshotPacer::SnapshotPacer(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_clock.start();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SnapshotPacer::release);
}

bool SnapshotPacer::mayGo(TcpConnection *c, const QByteArray &text)
{
    const qint64 now = m_clock.elapsed();
    if (!c->holdsSnapshot() && now >= c->snapshotDue())
    {
        // In milliseconds: 4096 bytes put the next turn 250 ms from now.
        c->setSnapshotDue(now + text.size() * 1000 / Rate);
        return true;
    }
    // Tested before holdSnapshot(), so a newer text does not list the connection twice.
    if (!c->holdsSnapshot())
        m_held.push_back(c);
    c->holdSnapshot(text);
    arm(c->snapshotDue());
    return false;
}

void SnapshotPacer::arm(qint64 due)
{
    const qint64 wait = std::max<qint64>(0, due - m_clock.elapsed());
    // A running timer is only brought forward, so the earliest turn wins.
    if (!m_timer->isActive() || m_timer->remainingTime() > wait)
        m_timer->start(int(wait));
}

void SnapshotPacer::release()
{
    const qint64 now = m_clock.elapsed();
    qint64 next = -1;
    std::vector<QPointer<TcpConnection>> held;
    // Emptied first, so connections still too early can be listed again during the loop.
    held.swap(m_held);
    for (const QPointer<TcpConnection> &c : held)
    {
        if (!c || !c->holdsSnapshot())
            continue;
        if (!c->isConnected())
        {
            c->takeHeldSnapshot();
            continue;
        }
        if (now < c->snapshotDue())
        {
            m_held.push_back(c);
            next = next < 0 ? c->snapshotDue() : std::min(next, c->snapshotDue());
            continue;
        }
        const QByteArray text = c->takeHeldSnapshot();
        c->setSnapshotDue(now + text.size() * 1000 / Rate);
        c->hand(text, true);
    }
    if (next >= 0)
        arm(next);
}
