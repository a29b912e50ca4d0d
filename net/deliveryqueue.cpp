#include "deliveryqueue.h"

#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <utility>

namespace
{
// Events delivered per turn of the event loop before it gets a breath.
constexpr int DeliveryBatch = 64;
// Nor for longer than this: a few handlers whose texts go to many would
// otherwise keep the sockets of everyone else unread for their whole batch.
constexpr std::chrono::nanoseconds DeliveryTime{2000000};
} // namespace

DeliveryQueue::DeliveryQueue(DeliverySink *sink, QObject *parent) : QObject(parent), m_sink(sink) {}

DeliveryQueue::~DeliveryQueue()
{
    // The connections may outlive the queue (the component's children go in
    // the order they came): none keeps a pointer to it.
    m_ready.forEachWaiting([](TcpConnection *c) { c->deliveryMarks().m_holder = nullptr; });
    if (m_serving)
        m_serving->deliveryMarks().m_holder = nullptr;
}

void DeliveryQueue::post(NetEvent event)
{
    // After everything of its kind and of the kinds before it.
    const auto at = std::upper_bound(m_events.begin(), m_events.end(), event.kind,
                                     [](NetEvent::Kind kind, const NetEvent &e) { return kind < e.kind; });
    m_events.insert(at, std::move(event));
    schedule();
}

void DeliveryQueue::readable(TcpConnection *c)
{
    DeliveryMarks &marks = c->deliveryMarks();
    if (!marks.m_queued)
    {
        marks.m_queued = true;
        marks.m_holder = this;
        m_ready.push(c, c->ipv4());
    }
    schedule();
}

void DeliveryQueue::forget(TcpConnection *c)
{
    DeliveryMarks &marks = c->deliveryMarks();
    if (marks.m_queued)
        m_ready.forget(c);
    if (m_serving == c)
        m_serving = nullptr;
    marks.m_queued = false;
    marks.m_holder = nullptr;
}

void DeliveryQueue::withdraw(TcpConnection *c)
{
    m_events.erase(std::remove_if(m_events.begin(), m_events.end(),
                                  [c](const NetEvent &e) {
                                      return e.connection == c &&
                                             (e.kind == NetEvent::Kind::Arrival || e.kind == NetEvent::Kind::Connect);
                                  }),
                   m_events.end());
}

std::vector<NetEvent> DeliveryQueue::takeNotices()
{
    std::vector<NetEvent> taken;
    auto kept = m_events.begin();
    for (auto it = m_events.begin(); it != m_events.end(); ++it)
    {
        if (it->kind == NetEvent::Kind::Error)
            *kept++ = std::move(*it);
        else
            taken.push_back(std::move(*it));
    }
    m_events.erase(kept, m_events.end());
    return taken;
}

qint64 DeliveryQueue::hand(const NetEvent &event)
{
    qint64 sent = 0;
    run([&] { sent = m_sink->deliver(event); });
    return sent;
}

bool DeliveryQueue::deliverOne()
{
    while (!m_events.empty())
    {
        const NetEvent event = std::move(m_events.front());
        m_events.pop_front();
        TcpConnection *c = event.connection;
        switch (event.kind)
        {
        case NetEvent::Kind::Error:
            // A later refused send is reported again.
            if (c)
                c->deliveryMarks().m_sendRefusalPending = false;
            break;
        case NetEvent::Kind::Connect:
        case NetEvent::Kind::Arrival:
            if (!c)
                continue;
            c->deliveryMarks().m_announced = true;
            break;
        case NetEvent::Kind::Drop:
            if (!c)
                continue;
            break;
        default:
            break;
        }
        hand(event);
        return true;
    }
    return deliverReadable();
}

bool DeliveryQueue::deliverReadable()
{
    using State = TcpConnection::State;
    while (!m_ready.empty())
    {
        quint32 address = 0;
        TcpConnection *c = m_ready.take(&address);
        // The turn is charged to its address however it ends.
        qint64 cost = 0;
        const auto charge = qScopeGuard([&] { m_ready.finish(address, cost); });
        if (!c)
            continue;
        DeliveryMarks &marks = c->deliveryMarks();
        marks.m_queued = false;
        marks.m_holder = nullptr;
        if (!marks.m_announced || (c->state() != State::Open && c->state() != State::PeerClosed))
            continue;
        // A sender held back is served again once its reader has caught up.
        if (c->isHeldBack())
            continue;
        if (c->bytesAvailable() > 0)
        {
            marks.m_readThisEvent = false;
            // Only one handler runs at a time, so one connection is served at
            // a time; deleted meanwhile, it is forgotten (forget()).
            m_serving = c;
            marks.m_holder = this;
            qint64 sent = 0;
            run([&] { sent = m_sink->deliverData(c); });
            cost = 1 + sent / ReadyQueue::BytesPerTurn;
            c = std::exchange(m_serving, nullptr);
            if (!c)
                return true;
            if (!c->deliveryMarks().m_queued)
                c->deliveryMarks().m_holder = nullptr;
            // Bytes beyond one read raise a later, separate event, and so do
            // bytes an engine took in without a word while the handler ran. A
            // handler that did not read waits for the next arrival instead of
            // spinning.
            if (c->deliveryMarks().m_readThisEvent &&
                ((c->state() == State::Open && c->bytesAvailable() > 0) || c->state() == State::PeerClosed))
                readable(c);
            return true;
        }
        if (c->state() != State::PeerClosed || marks.m_endReported)
            continue;
        NetEvent event;
        event.connection = c;
        if (c->hasFailure())
        {
            // A failed connection: what went wrong, then its end.
            event.kind = NetEvent::Kind::Failure;
            hand(event);
            c = event.connection;
            if (c && c->state() == State::PeerClosed)
                readable(c);
            return true;
        }
        // The peer has closed: one empty read; the sink drops the connection.
        marks.m_endReported = true;
        event.kind = NetEvent::Kind::End;
        hand(event);
        return true;
    }
    return false;
}

void DeliveryQueue::postDelivery()
{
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
    if (!waiting())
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
    // The system's monotonic clock as it is, once an event: no conversion.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + DeliveryTime;
    for (int i = 0; i < DeliveryBatch; ++i)
    {
        if (!deliverOne() || Clock::now() >= until)
            break;
    }
    m_delivering = false;
    m_posted = wasPosted;
    if (waiting())
        schedule();
}
