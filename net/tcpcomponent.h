#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include "netengine.h"

#include <deque>
#include <memory>
#include <vector>

class QTcpServer;
class QTimer;
class TcpComponent;

// One TCP connection of a component: a client connection accepted by a
// listener, or the client role's connection to its server.
class TcpConnection : public QObject
{
    Q_OBJECT

public:
    ~TcpConnection() override;

    // The peer's IPv4 address as dotted text ("192.168.1.10"), fixed when the
    // connection was made, so it survives the connection's end.
    QString peerAddress() const { return m_peer; }
    // The same address as the bytes that go on the wire.
    const QByteArray &peerAddressBytes() const { return m_peerBytes; }
    // True only for an established connection that is not closing.
    bool isConnected() const { return m_state == State::Open; }

    // What lies underneath, for tests and diagnostics: the socket's descriptor
    // (-1 once closed), the bytes taken from the kernel that no read has had
    // yet, and the bytes accepted by send that the kernel has not taken yet
    // (queued in the component or held by the link).
    int socketDescriptor() const;
    qint64 bytesAvailable() const;
    qint64 bytesToWrite() const;

private:
    friend class TcpComponent;
    explicit TcpConnection(TcpComponent *owner);

    // A connection's life, one step at a time.
    enum class State
    {
        Connecting, // client role: the host lookup or the attempt runs
        Open,       // established; OnAccept / OnConnect may still be due
        PeerClosed, // the peer closed (or it failed): its end is still to be read
        Lingering,  // closed by us, still handing its last bytes to the kernel
        Dropped,    // cut for not reading; OnDrop is still due
        Gone,       // closed; the socket is released
    };

    State m_state = State::Connecting;
    std::unique_ptr<NetLink> m_link; // the socket, while there is one
    QString m_peer;
    QByteArray m_peerBytes;
    int m_lookup = -1;                 // a host lookup in progress (client role)
    bool m_announced = false;          // OnAccept / OnConnect delivered
    bool m_queued = false;             // in the component's ready queue
    bool m_endReported = false;        // the empty read for the peer's close was delivered
    bool m_readThisEvent = false;      // the handler of the current OnReceive read
    bool m_sendRefusalPending = false; // a refused send is already waiting to be reported
    bool m_pumping = false;            // the queue is being handed to the link
    bool m_counted = false;            // counted among its address's connections
    quint32 m_ipv4 = 0;                // the peer's address as a number (accepted connections)
    QString m_failure;                 // why the link failed; reported after its last input

    // Texts sent while the link still held bytes, waiting in order. At most
    // one of them is a snapshot (a roster), which a newer one replaces.
    std::deque<QByteArray> m_queue;
    qint64 m_queuedBytes = 0;
    int m_snapshotAt = -1;    // index of the snapshot in m_queue, or -1
    QByteArray m_held;        // a snapshot held back until its turn (null: none)
    qint64 m_snapshotDue = 0; // when the next snapshot may go, on the component's clock
};

// The TCP component both windows use. Qt's QTcpServer listens and accepts;
// every connection is then served by the network engine built in (see
// netengine.h): on Linux straight on its descriptor through one readiness
// set for all of them, elsewhere on Qt's own sockets.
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
class TcpComponent : public QObject, private NetEvents
{
    Q_OBJECT

public:
    static constexpr qint64 MaxRead = NetLink::MaxRead;
    // A connection whose pending output plus a new text would exceed this gets
    // nothing of that text, and OnError reports it.
    static constexpr qint64 SendLimit = 1024 * 1024;
    // The most connections one address may hold: this share of the
    // connections the descriptor limit leaves room for, so that one address
    // can never keep the others out.
    static constexpr int AddressShare = 4;
    // Refusals from one address closer together than this are one burst,
    // announced once.
    static constexpr int RefusalBurstMs = 1000;
    // Snapshots to one connection take at most this many bytes a second: a
    // newer one waits its turn (replacing any that waits already), so that
    // rosters never crowd out the messages of a slow reader.
    static constexpr qint64 SnapshotRate = 16 * 1024;
    // Descriptors the listener leaves to the rest of the program (the event
    // loop, the toolkit, a file): it pauses before a connection would take them.
    static constexpr int DescriptorReserve = NetDescriptorReserve;
    // Connections that must close before a paused listener accepts again.
    static constexpr int ResumeGap = 16;

    explicit TcpComponent(QObject *parent = nullptr);
    ~TcpComponent() override;

    // Settings kept as given; the listener does not use Host.
    QString host;
    quint16 port = 0;
    int timeout = 0;
    // What becomes of a connection whose pending output plus a new text would
    // exceed SendLimit. False: that text is refused and OnError reports it.
    // True: the connection is dropped at once (OnDrop follows), so a peer that
    // stops reading loses its own connection and nobody else waits on it.
    bool dropStuckReaders = false;

    // How a text is held while it waits for a connection that is slow to take
    // it. A message always goes out, in order. A snapshot (the roster) that
    // has not started to leave is replaced by a newer snapshot, in its place.
    enum class SendKind
    {
        Message,
        Snapshot
    };

    // Keep-alive, timeouts and kernel buffers of new connections.
    void setLinkOptions(const NetLinkOptions &options);
    const NetLinkOptions &linkOptions() const;
    // Connections one address may hold now (listener role).
    int addressCap() const;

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
    qint64 send(const QByteArray &text, TcpConnection *connection = nullptr, SendKind kind = SendKind::Message);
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
    void resetCursor() { m_cursor = -1; }
    bool stepCursor()
    {
        if (m_server && m_cursor + 1 < int(m_list.size()))
        {
            ++m_cursor;
            return true;
        }
        m_cursor = -1;
        return false;
    }
    // Steps the cursor to the next connection whose peer address is exactly
    // the given bytes; false, with the cursor back on the listener, when no
    // further one has it. The same walk as stepCursor with a test on each
    // connection, made on a compact copy of the addresses.
    bool stepCursorTo(const QByteArray &address);
    TcpConnection *cursor() const
    {
        return m_cursor >= 0 && m_cursor < int(m_list.size()) ? m_list[size_t(m_cursor)] : nullptr;
    }

    // The client role's connection once established, else null.
    TcpConnection *clientConnection() const;
    // Client connections in the list (not yet announced ones excluded).
    int connectionCount() const { return int(m_list.size()); }

signals:
    void OnAccept(TcpConnection *connection);
    void OnConnect(TcpConnection *connection);
    void OnReceive(TcpConnection *connection);
    void OnError(const QString &message, TcpConnection *connection);
    // A connection that stopped reading was dropped (see dropStuckReaders). It
    // is out of the connection list already and gets no further event.
    void OnDrop(TcpConnection *connection);
    // The listener stopped taking new connections to keep descriptors for the
    // program (false), or takes them again (true). Waiting clients stay in the
    // kernel's queue meanwhile.
    void OnAcceptingChange(bool accepting);
    // Connections from this address were refused: it holds addressCap()
    // already. Once per burst of refusals.
    void OnRefuse(const QString &address);

private:
    struct PendingError
    {
        QString message;
        QPointer<TcpConnection> connection;
    };

    class Listener;
    using State = TcpConnection::State;

    // What the engine reports.
    void netConnected(NetLink *link) override;
    void netReadable(NetLink *link) override;
    void netPeerClosed(NetLink *link) override;
    void netDrained(NetLink *link) override;
    void netFailed(NetLink *link, const QString &message) override;
    void netBatchStarted() override { m_polling = true; }
    void netBatchFinished() override;

    TcpConnection *newConnection();
    void acceptDescriptor(qintptr fd);
    void startConnect(TcpConnection *c, const QHostAddress &address);
    void connectFailed(TcpConnection *c, const QString &message);
    void peerGone(TcpConnection *c);
    void releaseLink(TcpConnection *c);
    void releaseLinkLater(TcpConnection *c);
    void linkReleased();
    void finishLinger(TcpConnection *c);
    void retire(TcpConnection *c);
    void markReady(TcpConnection *c);
    void scheduleDelivery();
    void deliver();
    void deliverQueued();
    bool deliverOne();
    void reportError(const QString &message, TcpConnection *c);
    void removeFromList(TcpConnection *c);
    void closeForced(TcpConnection *c);
    void dropStuck(TcpConnection *c);
    void pump(TcpConnection *c);
    bool writeOrQueue(TcpConnection *c, const QByteArray &text, bool snapshot);
    void holdSnapshot(TcpConnection *c, const QByteArray &text);
    void releaseHeld();
    void dequeueInto(TcpConnection *c);
    void clearQueue(TcpConnection *c);
    bool refuseOverCap(TcpConnection *c);
    void countOut(TcpConnection *c);
    void pauseAccepting();
    void acceptAgain();
    void acceptFailed(QAbstractSocket::SocketError error);
    void announceAccepting(bool accepting);
    bool hasWork() const;

    template <class F> void runHandler(F &&f);

    std::unique_ptr<NetEngine> m_engine;
    QTcpServer *m_server = nullptr;
    // Links ended by a report of their own engine, freed from the event loop.
    std::vector<std::unique_ptr<NetLink>> m_released;
    // A dotted IPv4 address (at most 15 characters), zero-padded, its length
    // in the last byte: compared as two words.
    struct PeerKey
    {
        quint64 words[2] = {};
        static bool make(const QByteArray &address, PeerKey &key);
        bool operator==(const PeerKey &other) const { return words[0] == other.words[0] && words[1] == other.words[1]; }
    };

    std::vector<TcpConnection *> m_list;    // newest first
    std::vector<PeerKey> m_keys;            // m_list's peer addresses, same order
    std::deque<TcpConnection *> m_arrivals; // accepted, OnAccept not yet delivered
    std::deque<QPointer<TcpConnection>> m_ready;
    std::deque<PendingError> m_errors;
    std::deque<TcpConnection *> m_drops; // dropped, OnDrop not yet delivered
    std::deque<bool> m_acceptNotices;    // OnAcceptingChange not yet delivered
    std::deque<QString> m_refusals;      // OnRefuse not yet delivered
    QPointer<TcpConnection> m_client;    // client role
    quint16 m_clientPort = 0;
    bool m_clientConnectPending = false; // OnConnect due
    int m_cursor = -1;                   // -1: on the listener
    int m_busy = 0;
    bool m_deliveryScheduled = false; // a queued delivery is posted
    bool m_delivering = false;        // a delivery batch is running
    bool m_polling = false;           // the engine is taking a batch of reports
    QHostAddress m_source;

    int m_open = 0;              // descriptors held by this component's connections
    int m_descriptorLimit = 0;   // the process's soft limit, read when listening starts
    int m_pendingRoom = 0;       // the listener's own queue size, restored on resuming
    bool m_acceptPaused = false; // the pause was announced; the resume not yet
    int m_openAtPause = 0;
    QTimer *m_acceptRetry = nullptr; // after the system ran out of descriptors

    QHash<quint32, int> m_perAddress;     // accepted connections holding a descriptor, by address
    QHash<quint32, qint64> m_lastRefusal; // when each capped address was last refused
    QElapsedTimer m_clock;
    std::vector<QPointer<TcpConnection>> m_paced; // connections holding a snapshot back
    QTimer *m_paceTimer = nullptr;
};

// Raises the process's soft limit of open descriptors to its hard limit, so a
// server holds as many connections as the system lets it.
void RaiseDescriptorLimit();
