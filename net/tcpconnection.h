#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "netengine.h"

#include <memory>
#include <utility>

class DeliveryQueue;

// What the delivery queue keeps on each connection, and only it changes.
class DeliveryMarks
{
public:
    DeliveryMarks()
        : m_announced(false), m_queued(false), m_endReported(false), m_readThisEvent(false), m_sendRefusalPending(false)
    {
    }
    // OnAccept / OnConnect delivered.
    bool announced() const { return m_announced; }
    // The queue the connection waits in for its turn, or whose handler it was
    // handed to; null when neither.
    DeliveryQueue *holder() const { return m_holder; }

private:
    friend class DeliveryQueue;
    DeliveryQueue *m_holder = nullptr;
    bool m_announced : 1;
    bool m_queued : 1;             // its Readable waits in the queue
    bool m_endReported : 1;        // the empty read for the peer's close was delivered
    bool m_readThisEvent : 1;      // the handler of the current Data read
    bool m_sendRefusalPending : 1; // a refused send is already waiting to be reported
};

// One TCP connection of a component: a client connection accepted by a
// listener, or the client role's connection to its server. It owns its link
// and its state, reads, and hands what is sent to the link in order, holding
// back what the link cannot take yet.
class TcpConnection : public QObject
{
    Q_OBJECT

public:
    ~TcpConnection() override;

    // The peer's IPv4 address as dotted text ("192.168.1.10"), fixed when the
    // connection was made, so it survives the connection's end.
    QString peerAddress() const { return QString::fromLatin1(m_peerBytes); }
    // The same address as the bytes that go on the wire, and as a number
    // (accepted connections).
    const QByteArray &peerAddressBytes() const { return m_peerBytes; }
    quint32 ipv4() const { return m_ipv4; }
    // This end's IPv4 address as dotted text, asked of the socket: on the
    // client role's connection, its own address as the server sees it on a
    // network without address translation. Empty once the socket is gone.
    QString localAddress() const;
    // True only for an established connection that is not closing.
    bool isConnected() const { return m_state == State::Open; }

    // What lies underneath, for tests and diagnostics: the socket's descriptor
    // (-1 once closed), the bytes taken from the kernel that no read has had
    // yet, and the bytes accepted by send that the kernel has not taken yet
    // (waiting here or held by the link).
    int socketDescriptor() const;
    qint64 bytesAvailable() const { return m_link ? m_link->bytesAvailable() : 0; }
    qint64 bytesToWrite() const { return m_queuedBytes + m_held.size() + (m_link ? m_link->bytesToWrite() : 0); }

    // A connection's life, one step at a time. Each step is one of the named
    // operations below; the table in tcpconnection.cpp says which steps there
    // are, and nothing else changes the state.
    enum class State : quint8
    {
        Connecting, // client role: the host lookup or the attempt runs
        Open,       // established; OnAccept / OnConnect may still be due
        PeerClosed, // the peer closed (or it failed): its end is still to be read
        Lingering,  // closed by us, still handing its last bytes to the kernel
        Dropped,    // cut for not reading; OnDrop is still due
        Gone,       // closed; the socket is released
    };
    static constexpr int StateCount = int(State::Gone) + 1;
    State state() const { return m_state; }
    // Whether the table has a step from one state to the other.
    static bool mayMove(State from, State to);
    static const char *stateName(State state);
    // A failure still to be reported after its last input.
    bool hasFailure() const { return !m_failure.isEmpty(); }
    // A sender whose reads are held back for a reader far behind.
    bool isHeldBack() const { return m_flood && m_flood->heldBy; }
    DeliveryMarks &deliveryMarks() { return m_marks; }
    const DeliveryMarks &deliveryMarks() const { return m_marks; }

private:
    friend class TcpComponent;
    friend class SnapshotPacer;
    friend class tst_netparts;
    explicit TcpConnection(QObject *owner);

    // The named steps. A step the table does not have is a fault of the
    // caller: it asserts in a debug build; otherwise the connection keeps its
    // state, warns once, and the operation does nothing.
    // An accepted connection is established with its link; its peer's address
    // is fixed at once, before the peer can close.
    void accepted(std::unique_ptr<NetLink> link);
    // The client role's attempt: the address it goes to, then its link.
    void aimAt(const QHostAddress &address);
    void attempting(std::unique_ptr<NetLink> link) { m_link = std::move(link); }
    void opened();
    void peerClosed();
    // Ended as by the peer, the reason reported after what the peer sent
    // before it; nothing more goes out.
    void failed(const QString &why);
    // Closed by us with bytes left for the kernel: it stops reading and goes
    // on sending on its own.
    void lingering();
    // Cut with a reset for not reading (why says what); OnDrop is due.
    void dropped(const QString &why);
    void gone();
    // The component goes away: no event, the lookup stopped, what the kernel
    // takes now still reaches the peer.
    void closeQuietly();

    NetLink *link() const { return m_link.get(); }
    std::unique_ptr<NetLink> takeLink() { return std::move(m_link); }
    QString takeFailure() { return std::exchange(m_failure, QString()); }
    // The client role's host lookup in progress.
    void lookupStarted(int id) { m_lookup = id; }
    void lookupEnded() { m_lookup = -1; }
    void abortLookup();
    // Counted among its address's connections (listener role).
    bool isCounted() const { return m_counted; }
    void setCounted(bool counted) { m_counted = counted; }
    // Its share of the component's queued bytes: brought up to date, the
    // change given back; and whether it stands in the component's list of
    // connections with bytes queued.
    qint64 recharge()
    {
        const qint64 now = bytesToWrite();
        return now - std::exchange(m_charged, now);
    }
    qint64 charged() const { return m_charged; }
    bool isBacklogged() const { return m_backlogged; }
    void setBacklogged(bool backlogged) { m_backlogged = backlogged; }
    // Its part in a flood; the component decides, on its own clock. As a
    // sender: counts what its text added to a reader far behind, true once
    // what it added within a second reaches limit (the count then starts
    // again); its reads held back for a reader's sake, true when this starts
    // a new episode (the last began more than episodeMs before), and let go.
    bool fed(qint64 bytes, qint64 now, qint64 limit);
    bool holdBackFor(TcpConnection *reader, qint64 now, qint64 episodeMs);
    TcpConnection *heldBy() const { return m_flood ? m_flood->heldBy.data() : nullptr; }
    void releaseHold()
    {
        if (m_flood)
            m_flood->heldBy = nullptr;
    }
    // As a reader holding senders back: its backlog when last measured, and
    // when (-1: not measured).
    qint64 drainMark() const { return m_flood ? m_flood->drainMark : 0; }
    qint64 drainMarkAt() const { return m_flood ? m_flood->drainMarkAt : -1; }
    void markDrain(qint64 waiting, qint64 now)
    {
        flood().drainMark = waiting;
        flood().drainMarkAt = now;
    }
    void clearDrainMark() { flood().drainMarkAt = -1; }
    // A reader that drains too slowly to hold anyone back.
    bool isStalled() const { return m_stalled; }
    void setStalled(bool stalled) { m_stalled = stalled; }
    // The snapshot held back for its pace (null: none), and when the next may go.
    bool holdsSnapshot() const { return !m_held.isNull(); }
    void holdSnapshot(const QByteArray &text) { m_held = text; }
    QByteArray takeHeldSnapshot() { return std::exchange(m_held, QByteArray()); }
    qint64 snapshotDue() const { return m_snapshotDue; }
    void setSnapshotDue(qint64 due) { m_snapshotDue = due; }

    // The one place the state changes: false, and no change, for a step the
    // table does not have.
    bool step(State next);

    // The waiting bytes, at most one read's worth; empty in any state but
    // Open and PeerClosed.
    QByteArray read();
    // As read(), into `into`, whose old buffer the link may fill again later.
    void readInto(QByteArray &into)
    {
        if (m_link && (m_state == State::Open || m_state == State::PeerClosed))
            m_link->readInto(into);
        else
            into.clear();
    }
    // Straight to the link while nothing waits before it, else into the
    // queue; idle says that bytesToWrite() was 0 just before. False when the
    // link can send nothing more: nothing goes to a peer that has reset; the
    // read side delivers what it sent before it went (its "bye"), then the
    // end, in order.
    bool hand(const QByteArray &text, bool snapshot, bool idle = false)
    {
        if (idle || (m_queue.empty() && m_link->bytesToWrite() == 0))
            return m_link->write(text);
        queueBehind(text, snapshot);
        return true;
    }
    // The link is still busy with an earlier text: this one waits here,
    // where a newer roster can still replace it.
    void queueBehind(const QByteArray &text, bool snapshot);
    // Replaces the snapshot waiting in the queue; false when none waits there.
    bool replaceQueuedSnapshot(const QByteArray &text);
    // The bytes of the snapshot that has not started to leave: queued or held.
    qint64 unsentSnapshotBytes() const;
    // Hands the queue to the link as far as the link is free for it.
    void pump();
    // Hands the whole queue to the link, for a close: what was sent before
    // the close still goes, in order.
    void handAll();
    void clearQueue();

    // Laid out without gaps, and the flags as bits: every idle client holds one.
    std::unique_ptr<NetLink> m_link; // the socket, while there is one
    QByteArray m_peerBytes;          // the peer's dotted address, the one copy an idle connection keeps
    QString m_failure;               // why the link failed, reported after its last input; why it was dropped

    // Texts sent while the link still held bytes, waiting in order. At most
    // one of them is a snapshot (a roster), which a newer one replaces.
    QList<QByteArray> m_queue; // an empty one holds no memory, as most connections' queues are
    QByteArray m_held;         // a snapshot held back until its turn (null: none)
    qint64 m_queuedBytes = 0;
    qint64 m_snapshotDue = 0; // when the next snapshot may go, on the component's clock
    int m_snapshotAt = -1;    // index of the snapshot in m_queue, or -1
    // How it takes part in a flood, kept apart: most connections never do.
    struct Flood
    {
        // As a sender: the reader whose backlog holds its next read back
        // (null: none), and when it was last slowed, on the component's clock
        // (-1: never).
        QPointer<TcpConnection> heldBy;
        qint64 slowedAt = -1;
        // What its texts added, within a second from fedSince, to readers
        // that were far behind.
        qint64 fedBytes = 0;
        qint64 fedSince = -1;
        // As a reader holding senders back: its backlog when last measured,
        // and when (-1: not measured).
        qint64 drainMark = 0;
        qint64 drainMarkAt = -1;
    };
    Flood &flood()
    {
        if (!m_flood)
            m_flood = std::make_unique<Flood>();
        return *m_flood;
    }
    std::unique_ptr<Flood> m_flood;
    // Its share of the component's queued bytes when last counted.
    qint64 m_charged = 0;
    int m_lookup = -1;  // a host lookup in progress (client role)
    quint32 m_ipv4 = 0; // the peer's address as a number (accepted connections)
    State m_state = State::Connecting;
    DeliveryMarks m_marks;
    bool m_pumping : 1;     // the queue is being handed to the link
    bool m_counted : 1;     // counted among its address's connections
    bool m_stalled : 1;     // a reader that drains too slowly to hold anyone back
    bool m_backlogged : 1;  // in the component's list of connections with bytes queued
    bool m_misstepTold : 1; // a forbidden step was warned of
};
