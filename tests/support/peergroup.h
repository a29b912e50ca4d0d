#pragma once

#include "rawpeer.h"

#include <memory>
#include <vector>

// Raw peers that join one server in turn, each at its own source address.
class PeerGroup
{
public:
    // Connects a peer to port, waits until it and every other connected peer
    // hold the same new roster, exactly, then forgets what they received.
    // Null on failure; failure() says why.
    RawPeer *join(const QString &source, quint16 port);

    // The roster the latest join delivered.
    QByteArray lastList() const { return m_lastList; }
    QString failure() const { return m_failure; }
    // Closes every peer and forgets the rest.
    void clear();

private:
    std::vector<std::unique_ptr<RawPeer>> m_peers;
    QByteArray m_lastList;
    QString m_failure;
};

// Declares var as the peer that joined, or fails the test with the reason.
#define JOIN(group, port, var, source)                                                                                 \
    RawPeer *var = (group).join(QStringLiteral(source), port);                                                         \
    QVERIFY2(var, qPrintable((group).failure()))
