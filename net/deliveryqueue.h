#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include "readyqueue.h"
#include "tcpconnection.h"

#include <deque>
#include <utility>
#include <vector>

// One event of the component that waits for the windows.
struct NetEvent
{
    // The kinds, in the order they are delivered: whatever waits of an
    // earlier kind goes before anything of a later one, and within a kind
    // the first to come goes first. Errors lead, so that a window hears why
    // before it hears what followed; the connections' data comes last, fairly
    // address by address (readyqueue.h). A Readable connection is delivered
    // as Data while bytes wait, then (once the peer has closed) as Failure if
    // the link failed, then as End: the empty read, once.
    enum class Kind : quint8
    {
        Error,           // text; connection when it concerns one
        Connect,         // the client role's connection is established
        Drop,            // connection was dropped; its reason is its failure
        AcceptingChange, // accepting
        Refusal,         // text: the refused address
        Slow,            // text: the sender held back, other: its reader
        Arrival,         // connection was accepted
        Readable,        // connection: data or its end waits (queued, never delivered as such)
        Data,
        Failure,
        End,
    };

    Kind kind = Kind::Error;
    QPointer<TcpConnection> connection;
    QString text;
    QString other;
    bool accepting = false;
};

// What the queue hands each event to, inside run(). For Data, it gives the
// bytes the handler sent, which its address is charged for.
class DeliverySink
{
public:
    virtual qint64 deliver(const NetEvent &event) = 0;
    // The busy path, a Data event, without an event to build; the same as
    // deliver() with it.
    virtual qint64 deliverData(TcpConnection *c) { return deliver(NetEvent{NetEvent::Kind::Data, c, {}, {}, false}); }

protected:
    ~DeliverySink() = default;
};

// What waits to reach the windows, and when it may: from the event loop,
// one at a time, and never while a handler runs, a modal box it shows
// included. What comes meanwhile waits and is delivered once the outermost
// handler has returned, so nothing that arrived is left unserved. Every
// handler runs inside run(): this is the one place that decides when the
// next one may start, and NetEvent::Kind says which goes next.
class DeliveryQueue : public QObject
{
public:
    explicit DeliveryQueue(DeliverySink *sink, QObject *parent = nullptr);
    ~DeliveryQueue() override;

    // Any kind but Readable; delivered after what waits of its kind and the
    // kinds before it.
    void post(NetEvent event);
    // The connection has data or its end waiting: it takes its turn once.
    void readable(TcpConnection *c);
    // A send refused for a full queue is reported once until the report has
    // been delivered; message() makes its text only when it is reported.
    template <class F> void postSendRefusal(TcpConnection *c, F &&message)
    {
        if (c->deliveryMarks().m_sendRefusalPending)
            return;
        c->deliveryMarks().m_sendRefusalPending = true;
        post(NetEvent{NetEvent::Kind::Error, c, std::forward<F>(message)(), {}, false});
    }
    // The handler of the connection's Data read: another turn follows while
    // bytes remain. One that did not read waits for the next arrival instead.
    static void noteRead(TcpConnection *c) { c->deliveryMarks().m_readThisEvent = true; }
    // The connection leaves before it was announced: it never is.
    void withdraw(TcpConnection *c);
    // The connection is being deleted while it waits for its turn or is in
    // it (its destructor calls this): nothing of it is touched again.
    void forget(TcpConnection *c);
    // Takes every waiting event but errors and data: what was still to be told
    // about the connections and the listener, which end with it.
    std::vector<NetEvent> takeNotices();
    bool waiting() const { return !m_events.empty() || !m_ready.empty(); }

    // Runs a handler. Nothing else is delivered until it returns; what it
    // leaves waiting is delivered from the event loop afterwards.
    template <class F> void run(F &&handler)
    {
        {
            // The windows guard their own handlers (a failure is reported
            // there, once); should one escape all the same, the queue is not
            // left busy.
            struct Running
            {
                int &depth;
                explicit Running(int &d) : depth(d) { ++depth; }
                ~Running() { --depth; }
            } running(m_depth);
            std::forward<F>(handler)();
        }
        if (m_depth == 0 && waiting())
            schedule();
    }
    bool handlerRunning() const { return m_depth > 0; }

    // Something waits: it is delivered from the event loop, unless a handler
    // runs (then when the handler returns).
    void schedule()
    {
        if (!m_posted && m_depth == 0 && !m_inBatch)
            postDelivery();
    }
    // The engine takes a batch of reports from the system; serving them right
    // after the batch is safe, and saves a turn of the event loop.
    void batchStarted() { m_inBatch = true; }
    void batchFinished();

private:
    void postDelivery();
    void deliver();
    // Delivers the next waiting event; false when none was left to deliver.
    bool deliverOne();
    bool deliverReadable();
    qint64 hand(const NetEvent &event);

    DeliverySink *m_sink;
    std::deque<NetEvent> m_events;      // all but Readable, in the order of their kinds
    ReadyQueue m_ready;                 // the Readable ones
    TcpConnection *m_serving = nullptr; // whose Data the handler that runs was handed
    int m_depth = 0;                    // handlers on the stack
    bool m_posted = false;              // a delivery is posted to the event loop
    bool m_delivering = false;
    bool m_inBatch = false;
};
