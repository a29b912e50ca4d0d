#pragma once

#include <QObject>

#include <functional>
#include <utility>

// When the component's events may reach the windows: from the event loop,
// one at a time, and never while a handler runs, a modal box it shows
// included. What comes meanwhile waits and is delivered once the outermost
// handler has returned, so nothing that arrived is left unserved. Every
// handler runs inside run(): this is the one place that decides when the
// next one may start.
class DeliveryQueue : public QObject
{
public:
    // next delivers one waiting event, through run(), and says whether there
    // was one; waiting says whether any waits.
    DeliveryQueue(std::function<bool()> next, std::function<bool()> waiting, QObject *parent = nullptr);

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
        if (m_depth == 0 && m_waiting())
            schedule();
    }
    bool handlerRunning() const { return m_depth > 0; }

    // Something waits: it is delivered from the event loop, unless a handler
    // runs (then when the handler returns).
    void schedule();
    // The engine takes a batch of reports from the system; serving them right
    // after the batch is safe, and saves a turn of the event loop.
    void batchStarted() { m_inBatch = true; }
    void batchFinished();

private:
    void deliver();

    std::function<bool()> m_next;
    std::function<bool()> m_waiting;
    int m_depth = 0;       // handlers on the stack
    bool m_posted = false; // a delivery is posted to the event loop
    bool m_delivering = false;
    bool m_inBatch = false;
};
