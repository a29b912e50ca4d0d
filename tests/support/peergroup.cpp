/*
 * Admits peers one at a time and takes the newcomer's roster as the text that every connected
 * peer, itself included, must then hold.
 */
#include "peergroup.h"

RawPeer *PeerGroup::join(const QString &source, quint16 port)
{
    m_peers.push_back(std::make_unique<RawPeer>(source));
    RawPeer *peer = m_peers.back().get();
    if (!peer->connectTo(port))
    {
        m_failure = source + QStringLiteral(" could not connect");
        return nullptr;
    }
    if (!peer->waitFor([](const QByteArray &got) { return got.startsWith("list"); }))
    {
        m_failure = source + QStringLiteral(" got no roster");
        return nullptr;
    }
    m_lastList = peer->received();
    for (const auto &other : m_peers)
    {
        // A peer that has left stays in the group but gets no new roster, so waiting on it would
        // fail the join.
        if (other->socket()->state() != QAbstractSocket::ConnectedState)
            continue;
        if (!other->waitForReceived(m_lastList))
        {
            m_failure = other->sourceAddress() + QStringLiteral(" got ") + QString::fromUtf8(other->received()) +
                        QStringLiteral(" instead of ") + QString::fromUtf8(m_lastList);
            return nullptr;
        }
        // Emptied so that the next join compares its own roster alone, not this one with the next
        // behind it.
        other->takeReceived();
    }
    return peer;
}

void PeerGroup::clear()
{
    m_peers.clear();
    m_lastList.clear();
    m_failure.clear();
}
