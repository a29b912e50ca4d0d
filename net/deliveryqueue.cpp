#include "deliveryqueue.h"

#include <QElapsedTimer>

namespace
{
// Events delivered per turn of the event loop before it gets a breath.
constexpr int DeliveryBatch = 64;
// Nor for longer than this: a few handlers whose texts go to many would
// otherwise keep the sockets of everyone else unread for their whole batch.
constexpr qint64 DeliveryNs = 2000000;
} // namespace

DeliveryQueue::DeliveryQueue(std::function<bool()> next, std::function<bool()> waiting, QObject *parent)
    : QObject(parent), m_next(std::move(next)), m_waiting(std::move(waiting))
{
}

void DeliveryQueue::schedule()
{
    if (m_posted || m_depth > 0 || m_inBatch)
        return;
    m_posted = true;
    QMetaObject::invokeMethod(
        this,
        [this]
        {
            m_posted = false;
            deliver();
        },
        Qt::QueuedConnection);
}

void DeliveryQueue::batchFinished()
{
    m_inBatch = false;
    if (!m_waiting())
        return;
    if (m_depth == 0 && !m_delivering)
        deliver();
    else
        schedule();
}

void DeliveryQueue::deliver()
{
    if (m_depth > 0 || m_delivering)
        return;
    // Handlers post nothing while the batch runs: it goes on with their work.
    const bool wasPosted = m_posted;
    m_posted = true;
    m_delivering = true;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < DeliveryBatch; ++i)
    {
        if (!m_next() || clock.nsecsElapsed() >= DeliveryNs)
            break;
    }
    m_delivering = false;
    m_posted = wasPosted;
    if (m_waiting())
        schedule();
}
