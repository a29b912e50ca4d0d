// From what happened to the windows' events: the engine's reports on each
// link become connection states and waiting events, which are held while a
// handler runs, then delivered one at a time in a fixed order (errors, the
// client's connect, drops, the listener's notices, arrivals, then data and
// ends connection by connection).

#include "tcpcomponent.h"

#include "deliveryqueue.h"

#include <QScopeGuard>
#include <QTimer>

#include <utility>

namespace
{
TcpConnection *ConnectionOf(NetLink *link)
{
    return static_cast<TcpConnection *>(link->context);
}
} // namespace

// ---- what the engine reports ----------------------------------------------

void TcpComponent::netConnected(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c || c->state() != State::Connecting)
        return;
    c->opened();
    if (c == m_client)
    {
        m_connectTimer->stop();
        m_clientConnectPending = true;
        scheduleDelivery();
    }
}

void TcpComponent::netReadable(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (c && (c->state() == State::Open || c->state() == State::PeerClosed))
        markReady(c);
}

void TcpComponent::netPeerClosed(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c)
        return;
    switch (c->state())
    {
    case State::Connecting:
        netFailed(link, QStringLiteral("The remote host closed the connection"));
        return;
    case State::Open:
        peerGone(c);
        return;
    case State::Lingering:
        releaseLinkLater(c);
        return;
    case State::PeerClosed:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::netDrained(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c)
        return;
    switch (c->state())
    {
    case State::Open:
    case State::PeerClosed:
        c->pump();
        account(c);
        return;
    case State::Lingering:
        releaseLinkLater(c);
        return;
    case State::Connecting:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::netFailed(NetLink *link, const QString &message)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c)
        return;
    switch (c->state())
    {
    case State::Connecting:
        releaseLinkLater(c);
        connectFailed(c, message);
        return;
    case State::Open:
        // Ended as by the peer; the failure is reported after what the peer
        // sent before it, in order.
        c->failed(atServer(message, c));
        markReady(c);
        return;
    case State::Lingering:
        releaseLinkLater(c);
        return;
    case State::PeerClosed:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::netBatchStarted()
{
    m_delivery->batchStarted();
}

void TcpComponent::netBatchFinished()
{
    // Data is the busy path: served right after the batch when nothing else
    // runs, rather than at the next turn of the loop.
    m_delivery->batchFinished();
}

// ---- event delivery --------------------------------------------------------

void TcpComponent::reportError(const QString &message, TcpConnection *c)
{
    m_errors.push_back(PendingError{message, c});
    scheduleDelivery();
}

void TcpComponent::markReady(TcpConnection *c)
{
    if (!c->m_queued)
    {
        c->m_queued = true;
        m_ready.push(c, c->ipv4());
    }
    scheduleDelivery();
}

bool TcpComponent::hasWork() const
{
    return !m_errors.empty() || m_clientConnectPending || !m_drops.empty() || !m_acceptNotices.empty() ||
           !m_refusals.empty() || !m_slowNotices.empty() || !m_arrivals.empty() || !m_ready.empty();
}

bool TcpComponent::deliverOne()
{
    if (!m_errors.empty())
    {
        PendingError e = std::move(m_errors.front());
        m_errors.pop_front();
        TcpConnection *c = e.connection.data();
        if (c)
            c->m_sendRefusalPending = false;
        runHandler([&] { emit OnError(e.message, c); });
        return true;
    }
    if (m_clientConnectPending && m_client)
    {
        m_clientConnectPending = false;
        TcpConnection *c = m_client;
        c->m_announced = true;
        runHandler([&] { emit OnConnect(c); });
        return true;
    }
    m_clientConnectPending = false;
    if (!m_drops.empty())
    {
        TcpConnection *c = m_drops.front();
        m_drops.pop_front();
        QPointer<TcpConnection> alive = c;
        const QString why = c->takeFailure();
        runHandler([&] { emit OnDrop(c, why); });
        if (alive)
        {
            c->gone();
            c->deleteLater();
        }
        return true;
    }
    if (!m_acceptNotices.empty())
    {
        const bool accepting = m_acceptNotices.front();
        m_acceptNotices.pop_front();
        runHandler([&] { emit OnAcceptingChange(accepting); });
        return true;
    }
    if (!m_refusals.empty())
    {
        const QString address = std::move(m_refusals.front());
        m_refusals.pop_front();
        runHandler([&] { emit OnRefuse(address); });
        return true;
    }
    if (!m_slowNotices.empty())
    {
        const auto notice = std::move(m_slowNotices.front());
        m_slowNotices.pop_front();
        runHandler([&] { emit OnSlow(notice.first, notice.second); });
        return true;
    }
    if (!m_arrivals.empty())
    {
        TcpConnection *c = m_arrivals.front();
        m_arrivals.pop_front();
        m_list.pushNewest(c, c->peerAddressBytes());
        c->m_announced = true;
        runHandler([&] { emit OnAccept(c); });
        return true;
    }
    return deliverReady();
}

bool TcpComponent::deliverReady()
{
    while (!m_ready.empty())
    {
        quint32 address = 0;
        QPointer<TcpConnection> c = m_ready.take(&address);
        // The turn is charged to its address however it ends.
        qint64 cost = 0;
        const auto charge = qScopeGuard([&] { m_ready.finish(address, cost); });
        if (!c)
            continue;
        c->m_queued = false;
        if (!c->m_announced || (c->state() != State::Open && c->state() != State::PeerClosed))
            continue;
        // A sender held back is served again once its reader has caught up.
        if (c->isHeldBack())
            continue;
        if (c->bytesAvailable() > 0)
        {
            c->m_readThisEvent = false;
            m_sender = c;
            m_turnBytes = 0;
            runHandler([&] { emit OnReceive(c); });
            m_sender = nullptr;
            cost = 1 + m_turnBytes / ReadyQueue::BytesPerTurn;
            // Bytes beyond one read raise a later, separate event, and so do
            // bytes an engine took in without a word while the handler ran. A
            // handler that did not read waits for the next arrival instead of
            // spinning.
            if (c && c->m_readThisEvent &&
                ((c->state() == State::Open && c->bytesAvailable() > 0) || c->state() == State::PeerClosed))
                markReady(c);
            return true;
        }
        if (c->state() != State::PeerClosed || c->m_endReported)
            continue;
        if (c->hasFailure())
        {
            // A failed connection: what went wrong, then its end.
            const QString message = c->takeFailure();
            runHandler([&] { emit OnError(message, c); });
            if (c && c->state() == State::PeerClosed)
                markReady(c);
            return true;
        }
        // The peer has closed: one empty read, then the connection is dropped.
        c->m_endReported = true;
        runHandler([&] { emit OnReceive(c); });
        if (c && c->state() == State::PeerClosed)
        {
            removeFromList(c);
            if (c == m_client)
                m_client = nullptr;
            retire(c);
        }
        return true;
    }
    return false;
}
