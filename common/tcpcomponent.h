#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <vector>

class QTcpServer;
class QTcpSocket;
class TcpComponent;

// One TCP connection of a component: a client connection accepted by a
// listener, or the client role's connection to its server.
class TcpConnection : public QObject
{
    Q_OBJECT

public:
    // The peer's IPv4 address as dotted text ("192.168.1.10"), fixed when the
    // connection was made, so it survives the connection's end.
    QString peerAddress() const { return m_peer; }
    // The same address as the bytes that go on the wire.
    QByteArray peerAddressBytes() const { return m_peerBytes; }
    // True only for an established connection that is not closing.
    bool isConnected() const;

private:
    friend class TcpComponent;
    TcpConnection(TcpComponent *owner, QTcpSocket *socket);

    QTcpSocket *m_socket = nullptr;
    QString m_peer;
    QByteArray m_peerBytes;
    bool m_announced = false;          // OnAccept / OnConnect delivered
    bool m_closing = false;            // closed by us or dropped; no longer usable
    bool m_queued = false;             // in the component's ready queue
    bool m_endReported = false;        // the empty read for the peer's close was delivered
    bool m_readThisEvent = false;      // the handler of the current OnReceive read
    bool m_sendRefusalPending = false; // a refused send is already waiting to be reported
};

// The TCP component both windows use, over QTcpServer/QTcpSocket.
//
// Events (OnAccept, OnConnect, OnReceive, OnError) are delivered from the
// event loop, one at a time: while a handler runs, a modal box it shows
// included, no other event of this component is delivered. Whatever came
// meanwhile is derived from the sockets' state and delivered once the handler
// returns, so no data and no waiting connection is left unserved.
//
// OnReceive comes when data is waiting (a read takes at most MaxRead bytes;
// the rest raises a later OnReceive) and when the peer closed the connection:
// then the read is empty and the connection is dropped afterwards. A peer's
// close is never an OnError.
class TcpComponent : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxRead = 262144;
    // A connection whose pending output plus a new text would exceed this gets
    // nothing of that text, and OnError reports it.
    static constexpr qint64 SendLimit = 1024 * 1024;
    static constexpr int ListenBacklog = 5;

    explicit TcpComponent(QObject *parent = nullptr);
    ~TcpComponent() override;

    // Settings kept as given; the listener does not use Host.
    QString host;
    quint16 port = 0;
    int timeout = 0;

    // Server role: listens on an IPv4 interface ("0.0.0.0": all of them).
    // On failure the reason goes through OnError during the call, then false.
    bool listen(quint16 port, const QString &interfaceText = QStringLiteral("0.0.0.0"));
    bool isListening() const;

    // Client role: starts an IPv4 connection attempt to a dotted address or a
    // host name (its first IPv4 address). A connection or attempt already held
    // is dropped first. The outcome comes later as OnConnect or OnError.
    bool connectTo(const QString &address, quint16 port);
    // The local address outgoing connections bind to (tests give each client
    // its own 127.0.1.x). Null: chosen by the system.
    void setSourceAddress(const QHostAddress &address) { m_source = address; }

    // Sends the bytes on a connection (the client role's own when null) and
    // gives the number of bytes taken: 0 when it is not connected or cannot
    // take the text now (then OnError reports it).
    qint64 send(const QByteArray &text, TcpConnection *connection = nullptr);
    // The bytes waiting on the connection, at most MaxRead; empty when nothing
    // waits or the peer has closed.
    QByteArray read(TcpConnection *connection = nullptr);

    // Forced disconnect of every connection and the listener: at once, yet what
    // was sent before still reaches the peer. The connection list is empty after.
    void disconnectAll();
    // Forced disconnect of one connection.
    void disconnectOne(TcpConnection *connection);

    // The connection list: the listener, then client connections newest first.
    // One cursor, shared by every walk.
    void resetCursor();
    bool stepCursor();
    TcpConnection *cursor() const;

    // The client role's connection once established, else null.
    TcpConnection *clientConnection() const;
    // Client connections in the list (not yet announced ones excluded).
    int connectionCount() const { return int(m_list.size()); }

signals:
    void OnAccept(TcpConnection *connection);
    void OnConnect(TcpConnection *connection);
    void OnReceive(TcpConnection *connection);
    void OnError(const QString &message, TcpConnection *connection);

private:
    struct PendingError
    {
        QString message;
        QPointer<TcpConnection> connection;
    };

    TcpConnection *adopt(QTcpSocket *socket);
    void takeArrivals();
    void markReady(TcpConnection *c);
    void scheduleDelivery();
    void deliver();
    void deliverQueued();
    bool deliverOne();
    void reportError(const QString &message, TcpConnection *c);
    void removeFromList(TcpConnection *c);
    void closeForced(TcpConnection *c);
    bool hasWork() const;

    template <class F> void runHandler(F &&f);

    QTcpServer *m_server = nullptr;
    std::vector<TcpConnection *> m_list;    // newest first
    std::deque<TcpConnection *> m_arrivals; // accepted, OnAccept not yet delivered
    std::deque<QPointer<TcpConnection>> m_ready;
    std::deque<PendingError> m_errors;
    QPointer<TcpConnection> m_client;    // client role
    bool m_clientConnectPending = false; // OnConnect due
    int m_cursor = -1;                   // -1: on the listener
    int m_busy = 0;
    bool m_deliveryScheduled = false; // a queued delivery is posted
    bool m_delivering = false;        // a delivery batch is running
    QHostAddress m_source;
};
