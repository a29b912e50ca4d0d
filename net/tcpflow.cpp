// What the component holds for slow readers, and who pays for it: one
// budget for the bytes queued for all connections together, the drop of a
// connection that does not read, and the sender whose flood is held back
// for a reader far behind.

#include "tcpcomponent.h"

#include <QTimer>

#include <algorithm>
#include <utility>

// ---- one budget for all the queues -----------------------------------------

void TcpComponent::enlistBacklogged(TcpConnection *c)
{
    c->setBacklogged(true);
    m_backlogged.push_back(c);
}

bool TcpComponent::makeRoom(qint64 bytes)
{
    // What the kernel took since the last count is known only by asking.
    qint64 total = 0;
    auto kept = m_backlogged.begin();
    for (auto it = m_backlogged.begin(); it != m_backlogged.end(); ++it)
    {
        TcpConnection *c = *it;
        if (!c)
            continue;
        c->recharge();
        total += c->charged();
        if (c->charged() > 0)
            *kept++ = std::move(*it);
        else
            c->setBacklogged(false);
    }
    m_backlogged.erase(kept, m_backlogged.end());
    m_queuedTotal = total;
    if (m_queuedTotal + bytes <= m_queueBudget)
        return true;
    if (!dropStuckReaders)
        return false;
    // Those that hold the most go first, until an eighth of the budget is
    // free again, so the next texts do not count all the queues again.
    std::vector<TcpConnection *> biggest;
    biggest.reserve(m_backlogged.size());
    for (const auto &c : m_backlogged)
        if (c && c->state() == State::Open)
            biggest.push_back(c);
    std::sort(biggest.begin(), biggest.end(),
              [](const TcpConnection *a, const TcpConnection *b) { return a->charged() > b->charged(); });
    const qint64 goal = m_queueBudget - m_queueBudget / 8;
    for (TcpConnection *c : biggest)
    {
        if (m_queuedTotal + bytes <= goal)
            break;
        dropStuck(c,
                  QStringLiteral("the server's queues hold %1 KiB, their bound, and it has the most waiting (%2 KiB)")
                      .arg(m_queueBudget / 1024)
                      .arg(c->charged() / 1024));
    }
    return m_queuedTotal + bytes <= m_queueBudget;
}

// ---- a sender pays for its own flood ---------------------------------------

void TcpComponent::charge(TcpConnection *sender, TcpConnection *reader, qint64 bytes)
{
    if (sender->fed(bytes, m_clock.elapsed(), SlowAfterBytes))
        slowSender(sender, reader);
}

void TcpComponent::slowSender(TcpConnection *sender, TcpConnection *reader)
{
    if (sender->isHeldBack())
        return;
    const qint64 now = m_clock.elapsed();
    const bool newEpisode = sender->holdBackFor(reader, now, SlowEpisodeMs);
    if (reader->drainMarkAt() < 0)
        reader->markDrain(reader->bytesToWrite(), now);
    m_slowed.push_back(sender);
    if (!m_slowTimer->isActive())
        m_slowTimer->start();
    if (newEpisode)
    {
        m_delivery->post(NetEvent{NetEvent::Kind::Slow, nullptr, sender->peerAddress(), reader->peerAddress(), false});
    }
}

bool TcpComponent::mayRelease(TcpConnection *reader, qint64 now)
{
    if (!reader || reader->state() != State::Open || reader->isStalled())
        return true;
    const qint64 waiting = reader->bytesToWrite();
    if (waiting <= ReleaseMark)
    {
        reader->clearDrainMark();
        return true;
    }
    const qint64 elapsed = now - reader->drainMarkAt();
    if (elapsed < StallMs)
        return false;
    // A reader that barely reads would hold its senders for good: it holds
    // nobody back, and what comes for it makes it one that is dropped.
    if (reader->drainMark() - waiting < StallRate * elapsed / 1000)
    {
        reader->setStalled(true);
        reader->clearDrainMark();
        return true;
    }
    reader->markDrain(waiting, now);
    return false;
}

void TcpComponent::reviewSlowed()
{
    const qint64 now = m_clock.elapsed();
    auto held = m_slowed.begin();
    for (auto it = m_slowed.begin(); it != m_slowed.end(); ++it)
    {
        TcpConnection *sender = *it;
        if (!sender)
            continue;
        if (!mayRelease(sender->heldBy(), now))
        {
            *held++ = std::move(*it);
            continue;
        }
        sender->releaseHold();
        // What it sent meanwhile waits, read and in the kernel.
        markReady(sender);
    }
    m_slowed.erase(held, m_slowed.end());
    if (m_slowed.empty())
        m_slowTimer->stop();
}

void TcpComponent::dropStuck(TcpConnection *c, const QString &why)
{
    removeFromList(c);
    if (c == m_client)
        m_client = nullptr;
    c->dropped(why);
    releaseLink(c);
    m_delivery->post(NetEvent{NetEvent::Kind::Drop, c, {}, {}, false});
}
