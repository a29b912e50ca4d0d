/*
 * Checks a condition between turns of the event loop, with a repeating timer so that a turn
 * waiting for events ends even when nothing else happens.
 */
#include "waits.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

bool WaitUntil(const std::function<bool()> &done, int ms, int everyMs)
{
    const QDeadlineTimer deadline(ms);
    bool ticked = false;
    QTimer tick; // wakes the loop when nothing else does
    QObject::connect(&tick, &QTimer::timeout, [&ticked] { ticked = true; });
    tick.start(everyMs > 0 ? everyMs : 5);
    while (!done())
    {
        if (deadline.hasExpired())
            return done();
        ticked = false;
        do
        {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            // processEvents alone can leave deleteLater objects alive, so they are deleted
            // explicitly.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } while (everyMs > 0 && !ticked && !deadline.hasExpired());
    }
    return true;
}
