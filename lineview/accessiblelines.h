#pragma once

#include <QtGlobal>

class LineStore;
class QPoint;
class QRect;
class QString;

// What the accessible adaptor reads of a view of stored lines, besides the
// store itself: the selection, scrolling, where characters are drawn, and
// how they look. Offsets are those of the store's text.
class AccessibleLines
{
public:
    virtual const LineStore &store() const = 0;
    // The selection as offsets; false when nothing is selected.
    virtual bool selectionRange(qint64 *start, qint64 *end) const = 0;
    // Selects from `start` to `end`, where the cursor then stands; equal offsets select nothing.
    virtual void selectRange(qint64 start, qint64 end) = 0;
    // Where the text cursor stands.
    virtual qint64 cursorOffset() const = 0;
    virtual void scrollToLine(int line) = 0;
    // Where a character is drawn, on the screen; empty when out of view.
    virtual QRect screenRect(qint64 offset) const = 0;
    // The character drawn at a point of the screen, or -1.
    virtual qint64 offsetAtScreen(const QPoint &point) const = 0;
    // Text attributes of the run at an offset ("name:value;…"), and where that run starts and ends.
    virtual QString attributesAt(qint64 offset, qint64 *start, qint64 *end) const = 0;

protected:
    ~AccessibleLines() = default;
};
