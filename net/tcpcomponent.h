#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>

#include "acceptgate.h"
#include "connectionlist.h"
#include "deliveryqueue.h"
#include "netengine.h"
#include "snapshotpacer.h"
#include "tcpconnection.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QTimer;

// The TCP component both windows use: the operations and events the windows
// rely on, over small parts that each own their state. The accept gate
// listens and decides who gets in; each connection owns its link and its
// state, reads and queues what it sends; the connection list keeps the
// shared cursor; the delivery queue holds what waits for the windows and
// decides when, and in which order, it reaches them. The component turns the
// engine's reports into connection steps and waiting events, and the windows'
// operations into engine calls. The sockets are served by
// the network engine built in (see netengine.h): on Linux straight on their
// descriptors through one readiness set, elsewhere on Qt's own sockets.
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
class QEventLoop;

class TcpComponent : public QObject, private NetEvents, private DeliverySink
{
    Q_OBJECT

public:
    static constexpr qint64 MaxRead = NetLink::MaxRead;
    // A connection whose pending output plus a new text would exceed this gets
    // nothing of that text, and OnError reports it.
    static constexpr qint64 SendLimit = 1024 * 1024;
    // One address may hold this share of the connections the descriptor
    // limit leaves room for; refusals closer together than RefusalBurstMs
    // are announced once.
    static constexpr int AddressShare = AcceptGate::AddressShare;
    static constexpr int RefusalBurstMs = AcceptGate::RefusalBurstMs;
    // Snapshots to one connection take at most this many bytes a second: a
    // newer one waits its turn (replacing any that waits already), so that
    // rosters never crowd out the messages of a slow reader.
    static constexpr qint64 SnapshotRate = SnapshotPacer::Rate;
    // Descriptors the listener leaves to the rest of the program (the event
    // loop, the toolkit, a file): it pauses before a connection would take them.
    static constexpr int DescriptorReserve = AcceptGate::Reserve;
    // Connections that must close before a paused listener accepts again.
    static constexpr int ResumeGap = AcceptGate::ResumeGap;
    // A sender pays for its own flood. Once its texts within a second have
    // added SlowAfterBytes to readers with more than HoldMark bytes waiting,
    // the sender is read no more (TCP pushes back on it) until that reader
    // is down to ReleaseMark; a few short messages slow nobody. A reader
    // that drains less than StallRate bytes a second, measured over StallMs,
    // holds nobody back: what is sent to it fills its queue to SendLimit, and
    // it is dropped as one that does not read.
    static constexpr qint64 HoldMark = SendLimit / 2;
    static constexpr qint64 ReleaseMark = SendLimit / 4;
    static constexpr qint64 SlowAfterBytes = 16 * 1024;
    static constexpr qint64 StallRate = 16 * 1024;
    static constexpr int StallMs = 1000;
    // Slowings of one sender closer together than this are one episode,
    // announced once.
    static constexpr int SlowEpisodeMs = 1000;
    // The most the component queues for all its connections together, unless
    // set: past it, the connections that hold the most are dropped (OnDrop
    // says so) before a new text is queued.
    static constexpr qint64 QueueBudget = 128 * 1024 * 1024;
    // How long a client-role attempt, a host lookup included, may go without
    // an answer before it ends with OnError. A server on the LAN answers
    // within milliseconds, and the system itself would go on retrying for
    // two minutes towards a machine that is off.
    static constexpr int ConnectTimeoutMs = 15000;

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
    // The budget for the bytes queued for all connections together.
    void setQueueBudget(qint64 bytes) { m_queueBudget = bytes; }
    qint64 queueBudget() const { return m_queueBudget; }
    // The bytes queued for all connections together, as counted now, and the
    // most ever counted. The count is exact after each send and each drain;
    // in between, the kernel may have taken some without a word, so it is
    // never below what is queued.
    qint64 queuedBytes() const { return m_queuedTotal; }
    qint64 queuedPeak() const { return m_queuedPeak; }
    // Connections one address may hold now (listener role).
    int addressCap() const;

    // Server role: listens on an IPv4 interface ("0.0.0.0": all of them); on
    // port 0, on one the system picks. On failure the reason goes through
    // OnError during the call, then false.
    bool listen(quint16 port, const QString &interfaceText = QStringLiteral("0.0.0.0"));
    bool isListening() const;
    // The port listened on, 0 when not listening.
    quint16 serverPort() const { return m_gate->port(); }

    // Client role: starts an IPv4 connection attempt to a dotted address or a
    // host name (its first IPv4 address). A connection or attempt already held
    // is dropped first. The outcome comes later as OnConnect or OnError.
    bool connectTo(const QString &address, quint16 port);
    // The local address outgoing connections bind to (tests give each client
    // its own 127.0.1.x). Null: chosen by the system.
    void setSourceAddress(const QHostAddress &address) { m_source = address; }
    // The bound on an attempt (ConnectTimeoutMs unless set), for the attempts
    // started from now on.
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    int connectTimeout() const { return m_connectTimeoutMs; }
    // True from connectTo until its outcome is delivered: the attempt runs, or
    // its OnConnect is still due.
    bool isConnecting() const;

    // Sends the bytes on a connection (the client role's own when null) and
    // gives the number of bytes taken: 0 when it is not connected or cannot
    // take the text now (then OnError reports it).
    qint64 send(const QByteArray &text, TcpConnection *connection = nullptr, SendKind kind = SendKind::Message);
    // The bytes waiting on the connection, at most MaxRead; empty when nothing
    // waits or the peer has closed.
    QByteArray read(TcpConnection *connection = nullptr);
    // The same, into `into`: what it held goes back to the engine, which may
    // fill that buffer with a later read. For a caller that reads every
    // message into one buffer: the relay then allocates nothing a message.
    void read(TcpConnection *connection, QByteArray &into);

    // Forced disconnect of every connection and the listener: at once, yet what
    // was sent before still reaches the peer. The connection list is empty after.
    void disconnectAll();
    // Forced disconnect of one connection.
    void disconnectOne(TcpConnection *connection);
    // For a program on its way out: runs the event loop (user input left
    // aside) until every connection closed by a forced disconnect has handed
    // its last bytes to the kernel, or was cut for a peer that would not take
    // them, at most ms. Without it, the end of the process takes with it what
    // the kernel had no room for yet: a "bye" behind a long message.
    void finishSending(int ms);

    // The connection list: the listener, then client connections newest first.
    // One cursor, shared by every walk.
    void resetCursor() { m_list.resetCursor(); }
    bool stepCursor() { return m_gate->isListening() ? m_list.step() : (m_list.resetCursor(), false); }
    // Steps the cursor to the next connection whose peer address is exactly
    // the given bytes; false, with the cursor back on the listener, when no
    // further one has it. The same walk as stepCursor with a test on each
    // connection, made along a chain of the connections of each address. A
    // walk that steps many times reads its address once, as a CursorTarget.
    using CursorTarget = ConnectionList<TcpConnection>::Target;
    bool stepCursorTo(const CursorTarget &target)
    {
        return m_gate->isListening() ? m_list.stepTo(target) : (m_list.resetCursor(), false);
    }
    bool stepCursorTo(const QByteArray &address) { return stepCursorTo(CursorTarget(address)); }
    TcpConnection *cursor() const { return m_list.cursor(); }

    // The client role's connection once established, else null.
    TcpConnection *clientConnection() const;
    // Client connections in the list (not yet announced ones excluded).
    int connectionCount() const { return m_list.size(); }
    // True while a roster for some connection waits for its turn.
    bool holdsSnapshots() const { return m_pacer->holdsAny(); }

    // Connects a handler to OnReceive, as connect() with a context object
    // does. While it is the signal's only receiver, the component calls it
    // straight, sparing every message the signal's dispatch (a few hundred
    // instructions); then the handler sees no sender(). A context living in
    // another thread gets the signal alone. The handler it replaces must not
    // be running: call it from outside OnReceive's handlers.
    template <class F> QMetaObject::Connection connectReceive(QObject *context, F handler)
    {
        QMetaObject::Connection connection = connect(this, &TcpComponent::OnReceive, context, handler);
        if (connection && context->thread() == thread())
        {
            m_directReceive = std::move(handler);
            m_directConnection = connection;
            m_receiversCounted = false;
        }
        return connection;
    }

signals:
    void OnAccept(TcpConnection *connection);
    void OnConnect(TcpConnection *connection);
    void OnReceive(TcpConnection *connection);
    void OnError(const QString &message, TcpConnection *connection);
    // A connection that stopped reading was dropped (see dropStuckReaders), or
    // one that held the most when all the queues together were full (see
    // QueueBudget); why says which, in words for the log. It is out of the
    // connection list already and gets no further event.
    void OnDrop(TcpConnection *connection, const QString &why);
    // The listener stopped taking new connections to keep descriptors for the
    // program (false), or takes them again (true). Waiting clients stay in the
    // kernel's queue meanwhile.
    void OnAcceptingChange(bool accepting);
    // Connections from this address were refused: it holds addressCap()
    // already. Once per burst of refusals.
    void OnRefuse(const QString &address);
    // The sender is read no more for now: what it sent left the reader with
    // more than HoldMark bytes waiting. Once per episode.
    void OnSlow(const QString &sender, const QString &reader);

protected:
    // Whatever connects or disconnects, the receivers of OnReceive are
    // counted again before the next one is told.
    void connectNotify(const QMetaMethod &signal) override;
    void disconnectNotify(const QMetaMethod &signal) override;

private:
    using State = TcpConnection::State;

    // What the engine reports.
    void netConnected(NetLink *link) override;
    void netReadable(NetLink *link) override;
    void netPeerClosed(NetLink *link) override;
    void netDrained(NetLink *link) override;
    void netFailed(NetLink *link, const QString &message) override;
    void netBatchStarted() override;
    void netBatchFinished() override;

    // What the accept gate reports.
    bool acceptDescriptor(qintptr fd);

    void startConnect(TcpConnection *c, const QHostAddress &address);
    void connectFailed(TcpConnection *c, const QString &message);
    void connectTimedOut();
    // A failure of the client role's connection names the server's address and port.
    QString atServer(const QString &message, const TcpConnection *c) const;
    void peerGone(TcpConnection *c);
    void releaseLink(TcpConnection *c);
    void releaseLinkLater(TcpConnection *c);
    void linkReleased(TcpConnection *c);
    void finishLinger(TcpConnection *c);
    bool holdsLingering() const;
    void lingerEnded();
    void retire(TcpConnection *c);
    void closeForced(TcpConnection *c);
    void removeFromList(TcpConnection *c);

    // Slow readers and who pays for them (tcpflow.cpp).
    void dropStuck(TcpConnection *c, const QString &why);
    // Brings the connection's share of the queued total up to date: after
    // every send, so inline.
    void account(TcpConnection *c)
    {
        m_queuedTotal += c->recharge();
        m_queuedPeak = std::max(m_queuedPeak, m_queuedTotal);
        if (c->charged() > 0 && !c->isBacklogged())
            enlistBacklogged(c);
    }
    // Out of line: the list grows once a connection starts to hold bytes,
    // and sends that go straight out carry no code for it.
    void enlistBacklogged(TcpConnection *c);
    // Makes room for bytes more within the budget: counts every queue again,
    // then drops the connections that hold the most. False when no room is
    // made.
    bool makeRoom(qint64 bytes);
    // Counts what the sender adds to a reader far behind; slows it past
    // SlowAfterBytes.
    void charge(TcpConnection *sender, TcpConnection *reader, qint64 bytes);
    // Holds the sender's reads back for the reader's sake (see HoldMark).
    void slowSender(TcpConnection *sender, TcpConnection *reader);
    // Reads again from every held sender whose reader has caught up, is
    // gone, or drains too slowly to count.
    void reviewSlowed();
    bool mayRelease(TcpConnection *reader, qint64 now);

    // Events for the windows, delivered one at a time (tcpevents.cpp).
    template <class F> void runHandler(F &&f) { m_delivery->run(std::forward<F>(f)); }
    void markReady(TcpConnection *c);
    // OnReceive: straight to the handler of connectReceive while it is the
    // only receiver, else through the signal.
    void receive(TcpConnection *c);
    void reportError(const QString &message, TcpConnection *c);
    // Why send takes none of a text: the connection is not open, its own
    // queue would pass SendLimit, or all the queues their budget. Reports it
    // (or drops the connection, see dropStuckReaders) and gives 0.
    enum class Refusal
    {
        Closed,
        Full,
        OverBudget
    };
    qint64 refuseSend(TcpConnection *c, Refusal why);
    qint64 deliver(const NetEvent &event) override;
    qint64 deliverData(TcpConnection *c) override;

    std::unique_ptr<NetEngine> m_engine;
    AcceptGate *m_gate = nullptr;
    DeliveryQueue *m_delivery = nullptr;
    SnapshotPacer *m_pacer = nullptr;
    // Links ended by a report of their own engine, freed from the event loop.
    std::vector<std::unique_ptr<NetLink>> m_released;
    ConnectionList<TcpConnection> m_list;

    qint64 m_turnBytes = 0;                        // bytes sent in the OnReceive that runs
    std::vector<QPointer<TcpConnection>> m_slowed; // senders held back
    QTimer *m_slowTimer = nullptr;                 // reviews them while any is held
    QElapsedTimer m_clock;
    std::vector<QPointer<TcpConnection>> m_backlogged; // connections with bytes queued, counted in m_queuedTotal
    qint64 m_queuedTotal = 0;
    qint64 m_queuedPeak = 0;
    qint64 m_queueBudget = QueueBudget;
    TcpConnection *m_sender = nullptr; // whose OnReceive runs: what is sent now is its doing
    QPointer<TcpConnection> m_client;  // client role
    QString m_clientHost;              // the server's address as given
    quint16 m_clientPort = 0;
    QTimer *m_connectTimer = nullptr; // bounds the client role's attempt
    int m_connectTimeoutMs = ConnectTimeoutMs;
    QHostAddress m_source;
    QEventLoop *m_lingerWait = nullptr; // finishSending's loop, while it runs
    QString m_listenAddress;            // what errors of the listener name
    quint16 m_listenPort = 0;
    // The handler of connectReceive, and whether it is the only receiver of
    // OnReceive, as counted since the last connect or disconnect.
    std::function<void(TcpConnection *)> m_directReceive;
    QMetaObject::Connection m_directConnection;
    bool m_receiversCounted = false;
    bool m_receiveDirect = false;
};
