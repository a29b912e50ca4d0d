// From what happened to the windows' events: the engine's reports on each
// link become connection steps and waiting events; the delivery queue hands
// each event back here, in its order, to be told to the windows.

#include "tcpcomponent.h"

#include "deliveryqueue.h"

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
        m_delivery->post(NetEvent{NetEvent::Kind::Connect, c, {}, {}, false});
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
    m_delivery->post(NetEvent{NetEvent::Kind::Error, c, message, {}, false});
}

void TcpComponent::markReady(TcpConnection *c)
{
    m_delivery->readable(c);
}

void TcpComponent::connectNotify(const QMetaMethod &)
{
    m_receiversCounted = false;
}

void TcpComponent::disconnectNotify(const QMetaMethod &)
{
    // Told before the connection goes (a receiver destroyed included): the
    // count waits for the next delivery.
    m_receiversCounted = false;
}

void TcpComponent::receive(TcpConnection *c)
{
    if (!m_receiversCounted)
    {
        m_receiveDirect = m_directConnection && receivers(SIGNAL(OnReceive(TcpConnection *))) == 1;
        m_receiversCounted = true;
    }
    if (m_receiveDirect && !signalsBlocked())
        m_directReceive(c);
    else
        emit OnReceive(c);
}

qint64 TcpComponent::deliverData(TcpConnection *c)
{
    // What is sent now is this sender's doing.
    m_sender = c;
    m_turnBytes = 0;
    receive(c);
    m_sender = nullptr;
    return m_turnBytes;
}

qint64 TcpComponent::deliver(const NetEvent &e)
{
    TcpConnection *c = e.connection;
    switch (e.kind)
    {
    case NetEvent::Kind::Error:
        emit OnError(e.text, c);
        return 0;
    case NetEvent::Kind::Connect:
        emit OnConnect(c);
        return 0;
    case NetEvent::Kind::Drop:
    {
        const QString why = c->takeFailure();
        emit OnDrop(c, why);
        if (e.connection)
        {
            c->gone();
            c->deleteLater();
        }
        return 0;
    }
    case NetEvent::Kind::AcceptingChange:
        emit OnAcceptingChange(e.accepting);
        return 0;
    case NetEvent::Kind::Refusal:
        emit OnRefuse(e.text);
        return 0;
    case NetEvent::Kind::Slow:
        emit OnSlow(e.text, e.other);
        return 0;
    case NetEvent::Kind::Arrival:
        m_list.pushNewest(c, c->peerAddressBytes());
        emit OnAccept(c);
        return 0;
    case NetEvent::Kind::Data:
        return deliverData(c);
    case NetEvent::Kind::Failure:
        emit OnError(c->takeFailure(), c);
        return 0;
    case NetEvent::Kind::End:
        // The empty read; then the connection is dropped.
        receive(c);
        if (e.connection && c->state() == State::PeerClosed)
        {
            removeFromList(c);
            if (c == m_client)
                m_client = nullptr;
            retire(c);
        }
        return 0;
    case NetEvent::Kind::Readable:
        break;
    }
    return 0;
}
