#include "lineview.h"

#include <QAccessible>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>

#include <cmath>
#include <optional>

LineView::LineView(Wrap wrap, qsizetype byteBound, QWidget *parent)
    : QAbstractScrollArea(parent), m_wrap(wrap), m_store(byteBound), m_rows(wrap == Wrap::ToWidth)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(wrap == Wrap::None ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    m_rows.relayout(m_store, rowColumns());
    updateScrollBars();
    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    connect(&m_frame, &QTimer::timeout, this, &LineView::refresh);
}

LineView::~LineView() = default;

void LineView::addLines(QByteArrayView lines)
{
    const int noted = lineCount();
    laidOut(noted, m_store.addLines(lines));
}

void LineView::addLine(std::initializer_list<QByteArrayView> parts)
{
    const int noted = lineCount();
    laidOut(noted, m_store.addLine(parts));
}

void LineView::addText(QByteArrayView text, bool heading)
{
    const int noted = lineCount();
    laidOut(noted, m_store.addText(text, heading));
}

void LineView::addText(QByteArrayView heading, QByteArrayView text)
{
    const int noted = lineCount();
    laidOut(noted, m_store.addText(heading, text));
}

void LineView::setByteBound(qsizetype bytes)
{
    const int noted = lineCount();
    laidOut(noted, m_store.setByteBound(bytes));
}

// When the store dropped the oldest `cut` lines, a reader scrolled up keeps
// the same row at the top and a reader at the end stays there.
void LineView::laidOutAfterCut(int noted, qsizetype cut)
{
    // Every row moves to another line.
    m_drawAll = true;
    // Laying out touches no scroll bar: they are read before it and set after.
    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const qsizetype oldValue = bar->value();
    // New lines that went at once took a row each at least.
    const qsizetype rowsBefore = m_rows.update(m_store, noted, cut) + std::max<qsizetype>(0, cut - noted);
    m_cursor.linesDropped(cut);
    // The notice stands where told lines were; lines not yet told stay so.
    m_announced = int(std::max<qsizetype>(1, m_announced - cut + 1));

    updateScrollBars();
    const qsizetype noticeRows = m_rows.rowsOf(0);
    const qsizetype kept = std::max<qsizetype>(0, oldValue - rowsBefore + noticeRows);
    bar->setValue(atEnd ? bar->maximum() : int(std::min<qsizetype>(kept, INT_MAX)));
}

void LineView::relayout()
{
    m_rows.relayout(m_store, rowColumns());
    m_shaped.clear();
    m_drawAll = true;
}

void LineView::refresh()
{
    m_frame.stop();
    m_shown.start();
    QScrollBar *bar = verticalScrollBar();
    // Follow the end only when the reader was there already.
    const bool atEnd = bar->value() >= bar->maximum();
    updateScrollBars();
    // Scrolling moves the rows already drawn (see scrollContentsBy).
    if (atEnd)
        bar->setValue(bar->maximum());
    if (m_drawAll)
        viewport()->update();
    else if (m_rows.rowCount() > m_shownRows)
    {
        // The new rows, from the first of them down, where they are in view.
        const qsizetype first = m_shownRows - bar->value();
        if (first <= visibleRows())
        {
            const int top = Margin + int(std::max<qsizetype>(0, first)) * lineHeight();
            viewport()->update(QRect(0, top, viewport()->width(), viewport()->height() - top));
        }
    }
    m_shownRows = m_rows.rowCount();
    m_drawAll = false;
    announceNewLines();
}

void LineView::refreshSoon()
{
    if (m_frame.isActive())
        return;
    const qint64 since = m_shown.isValid() ? m_shown.elapsed() : INT_MAX;
    m_frame.start(int(std::max<qint64>(0, frameMs() - since)));
}

int LineView::frameMs() const
{
    const QScreen *shown = screen();
    const qreal rate = shown ? shown->refreshRate() : 60;
    return std::clamp(int(std::lround(1000 / std::max<qreal>(1, rate))), 4, 40);
}

void LineView::announceNewLines()
{
    const int first = m_announced;
    m_announced = lineCount();
    // Nothing is decoded for the event unless a screen reader listens.
    if (first >= lineCount() || !QAccessible::isActive())
        return;
    // One insertion at the end of the text for all the lines since the last
    // refresh, the line feed before them included; of a flood, only the
    // newest characters are passed on, so the cost stays that of a screenful.
    constexpr qint64 MostAnnounced = 65536;
    const qint64 end = characterCount();
    const qint64 start = std::max(offsetOfLine(first) - (first > 0 ? 1 : 0), end - MostAnnounced);
    QAccessibleTextInsertEvent event(this, int(std::min<qint64>(start, INT_MAX)), textBetween(start, end));
    QAccessible::updateAccessibility(&event);
}

void LineView::clear()
{
    m_store.clear();
    m_rows.clear();
    m_frame.stop();
    m_shownRows = 0;
    m_drawAll = true;
    m_announced = 0;
    m_cursor.clear();
    updateScrollBars();
    viewport()->update();
}

void LineView::ensureCursorVisible()
{
    if (lineCount() == 0)
        return;
    const TextCursor::Cell cell = m_cursor.cell();
    QScrollBar *v = verticalScrollBar();
    if (cell.row < v->value())
        v->setValue(int(std::min<qsizetype>(cell.row, INT_MAX)));
    else if (cell.row >= v->value() + visibleRows())
        v->setValue(int(std::min<qsizetype>(cell.row - visibleRows() + 1, INT_MAX)));
    if (m_wrap == Wrap::ToWidth)
        return;
    // Sideways, a few columns of what comes before stay in view.
    const qreal advance = columnWidth();
    const qreal x = cell.column * advance;
    QScrollBar *h = horizontalScrollBar();
    const qreal room = viewport()->width() - 2 * Margin - CursorWidth;
    if (x < h->value())
        h->setValue(int(std::max<qreal>(0, x - 8 * advance)));
    else if (x > h->value() + room)
        h->setValue(int(std::min<qreal>(INT_MAX / 2, std::ceil(x - room + 8 * advance))));
}

QRect LineView::cursorRect() const
{
    if (lineCount() == 0)
        return QRect(Margin, Margin, CursorWidth, lineHeight());
    const bool wrap = m_wrap == Wrap::ToWidth;
    const TextCursor::Cell cell = m_cursor.cell();
    const qsizetype row = cell.row - verticalScrollBar()->value();
    if (row < 0 || row > visibleRows())
        return {};
    const qreal x = Margin - (wrap ? 0 : horizontalScrollBar()->value()) + cell.column * columnWidth();
    // At the right edge of a full wrapped row, the cursor stays inside the view.
    const int left = std::min(int(x), viewport()->width() - CursorWidth);
    return QRect(left, Margin + int(row) * lineHeight(), CursorWidth, lineHeight());
}

void LineView::scrollToLine(int line)
{
    if (line < 0 || line >= lineCount())
        return;
    const qsizetype row = m_rows.firstRowOf(line);
    QScrollBar *bar = verticalScrollBar();
    if (row < bar->value() || row >= bar->value() + visibleRows())
        bar->setValue(int(std::min<qsizetype>(row, INT_MAX)));
}

// The characters a row holds when wrapping, with room kept for the vertical
// scroll bar whether it shows or not: its coming and going must not re-wrap.
int LineView::rowColumns() const
{
    if (m_wrap == Wrap::None)
        return 1;
    const int room = contentsRect().width() - verticalScrollBar()->sizeHint().width() - 2 * Margin;
    return std::max(1, int(room / columnWidth()));
}

qreal LineView::columnWidth() const
{
    // The font is fixed-pitch; its advance is often a fraction of a pixel,
    // which adds up over a long line.
    return std::max(qreal(1), QFontMetricsF(font()).horizontalAdvance(QLatin1Char('M')));
}

int LineView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

int LineView::visibleRows() const
{
    return std::max(1, (viewport()->height() - 2 * Margin) / lineHeight());
}

int LineView::lineAt(int y) const
{
    const qsizetype row = std::max(0, verticalScrollBar()->value() + (y - Margin) / lineHeight());
    return int(std::clamp<qsizetype>(m_rows.placeOfRow(row).line, 0, std::max(0, lineCount() - 1)));
}

void LineView::updateScrollBars()
{
    const int page = visibleRows();
    QScrollBar *v = verticalScrollBar();
    v->setRange(0, std::max(0, rowCount() - page));
    v->setPageStep(page);
    v->setSingleStep(1);
    QScrollBar *h = horizontalScrollBar();
    if (m_wrap == Wrap::ToWidth)
    {
        h->setRange(0, 0);
        return;
    }
    // Fixed pitch: the widest line follows from its length, without measuring text.
    const int width = int(std::min<qreal>(INT_MAX / 2, std::ceil(m_rows.longest(m_store) * columnWidth()))) + 2 * Margin;
    h->setRange(0, std::max(0, width - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(fontMetrics().horizontalAdvance(QLatin1Char('M')));
}

void LineView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const qreal advance = columnWidth();
    RowPainter rows(painter, *this, advance, m_shaped);
    const int height = lineHeight();
    const int width = viewport()->width();
    const bool wrap = m_wrap == Wrap::ToWidth;
    // Only the columns in view are laid out, however long a line is (one read
    // can make a line of 262144 characters): a row of the width when
    // wrapping, else the columns scrolled to, from one mark's width before the first.
    const int scrolled = wrap ? 0 : horizontalScrollBar()->value();
    const qsizetype firstColumn = wrap ? 0 : std::max(qsizetype(0), qsizetype(scrolled / advance) - 10);
    const qsizetype columns = wrap ? columnsPerRow() : qsizetype(width / advance) + 12;

    // The selection's two ends, placed in their rows only when one is painted.
    const Position selStart = m_cursor.selectionStart();
    const Position selEnd = m_cursor.selectionEnd();
    const bool selecting = !(selStart == selEnd);
    std::optional<LineLayout::Cell> startCell;
    std::optional<LineLayout::Cell> endCell;
    const auto cellOf = [&](std::optional<LineLayout::Cell> &cell, Position p)
    {
        if (!cell)
            cell = LineLayout(m_store.lineBytes(p.line)).cellAt(p.unit, wrap ? columns : 0);
        return *cell;
    };
    // The part of a row the selection covers; up to the right edge where it
    // goes on past the row's end.
    const auto selectedPart = [&](const RowIndex::Place &at, int y) -> QRect
    {
        if (!selecting || at.line < selStart.line || at.line > selEnd.line)
            return {};
        qsizetype from = 0;
        if (at.line == selStart.line)
        {
            const LineLayout::Cell cell = cellOf(startCell, selStart);
            if (cell.row > at.row)
                return {};
            from = cell.row == at.row ? cell.column : 0;
        }
        qreal right = width;
        if (at.line == selEnd.line)
        {
            const LineLayout::Cell cell = cellOf(endCell, selEnd);
            if (cell.row < at.row)
                return {};
            if (cell.row == at.row)
                right = Margin - scrolled + cell.column * advance;
        }
        const qreal left = Margin - scrolled + from * advance;
        return right > left ? QRect(QPoint(int(left), y), QPoint(int(std::ceil(right)) - 1, y + height - 1)) : QRect();
    };

    // Only the rows the paint is asked for: those that changed, or came into view.
    const QRect asked = event->rect();
    const int firstRow = std::max(0, (asked.top() - Margin) / height);
    const int lastRow = std::min(visibleRows(), std::max(0, (asked.bottom() - Margin) / height));
    // Lines of printable ASCII take a column a byte: their rows are cut by counting.
    const qsizetype asciiFrom = m_store.printableAsciiFrom();
    RowIndex::Place place = m_rows.placeOfRow(verticalScrollBar()->value() + firstRow);
    qsizetype rowsOfLine = place.line < lineCount() ? m_rows.rowsOf(place.line) : 1;
    LineLayout::Cursor next{-1}; // where the row after a wrapped one starts
    for (int y = Margin + firstRow * height, n = firstRow; n <= lastRow && place.line < lineCount(); ++n, y += height)
    {
        const QByteArrayView bytes = m_store.lineBytes(place.line);
        const LineLayout layout(bytes);
        const bool heading = isHeading(int(place.line));
        LineLayout::Cursor start = next;
        LineLayout::Cursor end;
        QList<Run> runs;
        if (place.line >= asciiFrom)
        {
            const qsizetype from = std::min(bytes.size(), wrap ? place.row * columns : firstColumn);
            const qsizetype to = std::min(bytes.size(), from + columns);
            start = end = LineLayout::Cursor{to, to, to};
            if (to > from)
                runs.append(Run{wrap ? 0 : from, to - from, heading ? Run::Look::Heading : Run::Look::Text,
                                QString::fromLatin1(bytes.sliced(from, to - from))});
        }
        else
        {
            if (start.bytes < 0)
                start = wrap ? layout.rowStart(place.row, columns) : layout.skipTo(firstColumn);
            end = wrap ? layout.rowEnd(start, columns) : layout.reach(start, firstColumn + columns);
            runs = layout.runs(start, end, wrap ? start.columns : 0, heading);
        }
        m_painted += rows.draw(runs, QRect(0, y, width, height), Margin - scrolled, heading, selectedPart(place, y));

        if (place.row + 1 < rowsOfLine)
        {
            ++place.row;
            next = end;
        }
        else
        {
            place = {place.line + 1, 0};
            rowsOfLine = place.line < lineCount() ? m_rows.rowsOf(place.line) : 1;
            next = LineLayout::Cursor{-1};
        }
    }

    if (hasFocus())
    {
        // The cursor, and a frame that says where the keyboard is.
        const QRect cursor = cursorRect();
        if (!cursor.isEmpty())
            painter.fillRect(cursor, palette().color(QPalette::Text));
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
    }
}

void LineView::scrollContentsBy(int dx, int dy)
{
    // Rows scrolled up or down keep their pixels; only the rows that come
    // into view are drawn, with the margin and the keyboard frame, which
    // stay where they are. Anything else is drawn whole.
    const int rows = visibleRows();
    if (dx != 0 || dy == 0 || std::abs(dy) >= rows || m_drawAll)
        return viewport()->update();
    const int height = lineHeight();
    const QRect all = viewport()->rect();
    viewport()->scroll(0, dy * height);
    // The scroll draws the strip it uncovers (which completes the row that
    // was cut at the bottom); the top margin, which a row moved into, and
    // after a move down the row that the margin moved onto, are drawn too.
    viewport()->update(QRect(0, 0, all.width(), Margin + std::max(0, dy) * height));
    if (hasFocus())
    {
        constexpr int Frame = 3;
        viewport()->update(QRect(0, 0, all.width(), Frame));
        viewport()->update(QRect(0, all.height() - Frame, all.width(), Frame));
        viewport()->update(QRect(0, 0, Frame, all.height()));
        viewport()->update(QRect(all.width() - Frame, 0, Frame, all.height()));
    }
}

void LineView::resizeEvent(QResizeEvent *event)
{
    if (event->oldSize().width() != event->size().width())
        m_shaped.clear();
    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const qsizetype top = m_rows.placeOfRow(bar->value()).line;
    QAbstractScrollArea::resizeEvent(event);
    if (m_wrap == Wrap::ToWidth && rowColumns() != columnsPerRow())
        relayout();
    updateScrollBars();
    // Keep the line at the top in view when the rows change.
    bar->setValue(atEnd ? bar->maximum() : int(std::min<qsizetype>(m_rows.firstRowOf(top), INT_MAX)));
}

void LineView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
    {
        m_shaped.clear();
        m_drawAll = true;
        if (m_wrap == Wrap::ToWidth)
            relayout();
        refresh();
    }
}
