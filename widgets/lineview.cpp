/*
 * Shows a growing list of lines and converts between four ways of naming a place: text offset,
 * line, row and pixel. Added bytes go to m_store, laidOut() brings the row index m_rows up to
 * date, and refresh() must follow to update the scroll bars, repaint and tell screen readers. The
 * vertical scroll bar counts rows and the horizontal one pixels, so their values feed straight
 * into the conversions. The layout of a line is worked out from its bytes when a row is painted or
 * a place looked up. The selection is a pair of line indices, -1 meaning none.
 */
#include "lineview.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <cmath>

namespace
{
// Pixels left free on each side of the text. Painting, hit testing and the row and column counts
// all use it, so they stay in step.
constexpr int Margin = 4;
} // namespace

LineView::LineView(Wrap wrap, qsizetype byteBound, QWidget *parent)
    : QAbstractScrollArea(parent), m_wrap(wrap), m_store(byteBound), m_rows(wrap == Wrap::ToWidth)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(wrap == Wrap::None ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    // The rows must be counted first, since the scroll bar ranges are worked out from them.
    m_rows.relayout(m_store, rowColumns());
    updateScrollBars();
}

LineView::~LineView() = default;

void LineView::addLines(QByteArrayView lines)
{
    // Taken before the store changes: lines from this index on are the ones laidOut() has yet to
    // lay out.
    const int noted = lineCount();
    laidOut(noted, m_store.addLines(lines));
}

void LineView::addText(QByteArrayView text, bool heading)
{
    const int noted = lineCount();
    laidOut(noted, m_store.addText(text, heading));
}

void LineView::setByteBound(qsizetype bytes)
{
    // Nothing is added here, so every line counts as laid out already and only a cut gives
    // laidOut() work.
    const int noted = lineCount();
    laidOut(noted, m_store.setByteBound(bytes));
}

// Lays out the lines added after the `noted` ones. When the store dropped
// the oldest `cut` lines, a reader scrolled up keeps the same row at the top
// and a reader at the end stays there.
void LineView::laidOut(int noted, qsizetype cut)
{
    QScrollBar *bar = verticalScrollBar();
    // Read before any range changes. A view not yet full has value and maximum both 0, so it
    // counts as at the end and follows new lines.
    const bool atEnd = bar->value() >= bar->maximum();
    const qsizetype oldValue = bar->value();
    // New lines that went at once took a row each at least.
    const qsizetype rowsBefore = m_rows.update(m_store, noted, cut) + std::max<qsizetype>(0, cut - noted);
    // With nothing dropped, earlier lines and rows keep their numbers, and the scroll bars can
    // wait for refresh().
    if (cut == 0)
        return;
    for (int *end : {&m_anchor, &m_current})
        if (*end >= 0)
            *end = int(std::max<qsizetype>(0, *end - cut + 1));
    // The notice stands where told lines were; lines not yet told stay so.
    m_announced = int(std::max<qsizetype>(1, m_announced - cut + 1));

    // The range must be set before the value, or setValue() would clamp to the old range.
    updateScrollBars();
    const qsizetype noticeRows = m_rows.rowsOf(0);
    // With the top at row 500, 300 rows gone and a notice of one row, the same text is now at row
    // 201. A top row that was itself dropped ends up on the notice.
    const qsizetype kept = std::max<qsizetype>(0, oldValue - rowsBefore + noticeRows);
    bar->setValue(atEnd ? bar->maximum() : int(std::min<qsizetype>(kept, INT_MAX)));
}

// Counts the rows of all lines again at the present width. The scroll bars are left as they were,
// so callers update them afterwards.
void LineView::relayout()
{
    m_rows.relayout(m_store, rowColumns());
}

void LineView::refresh()
{
    QScrollBar *bar = verticalScrollBar();
    // Follow the end only when the reader was there already.
    const bool atEnd = bar->value() >= bar->maximum();
    // This can raise the maximum, after which the old value would no longer look like the end;
    // hence the test before it.
    updateScrollBars();
    if (atEnd)
        bar->setValue(bar->maximum());
    viewport()->update();
    announceNewLines();
}

void LineView::announceNewLines()
{
    const int first = m_announced;
    // Moves on even when nobody listens, so a screen reader started later is not sent the whole
    // backlog.
    m_announced = lineCount();
    // Nothing is decoded for the event unless a screen reader listens.
    if (first >= lineCount() || !QAccessible::isActive())
        return;
    // One insertion at the end of the text for all the lines since the last
    // refresh, the line feed before them included; of a flood, only the
    // newest characters are passed on, so the cost stays that of a screenful.
    constexpr qint64 MostAnnounced = 65536;
    const qint64 end = characterCount();
    // With 200000 characters in all and the new lines starting at 50000, the event starts at
    // 134464, not 49999.
    const qint64 start = std::max(offsetOfLine(first) - (first > 0 ? 1 : 0), end - MostAnnounced);
    QAccessibleTextInsertEvent event(this, int(std::min<qint64>(start, INT_MAX)), textBetween(start, end));
    QAccessible::updateAccessibility(&event);
}

void LineView::clear()
{
    m_store.clear();
    m_rows.clear();
    // Lines added after a clear are announced from the first one again.
    m_announced = 0;
    m_anchor = m_current = -1;
    updateScrollBars();
    viewport()->update();
}

QString LineView::selectedText() const
{
    if (m_anchor < 0 || m_current < 0)
        return {};
    // Dragging upwards leaves the anchor below the current line, so the two are put in order here.
    const int first = std::min(m_anchor, m_current);
    const int last = std::max(m_anchor, m_current);
    QStringList chosen;
    for (int i = first; i <= last; ++i)
        chosen.append(line(i));
    return chosen.join(QLatin1Char('\n'));
}

void LineView::selectAll()
{
    // In an empty view both ends become -1, which is no selection.
    m_anchor = lineCount() > 0 ? 0 : -1;
    m_current = lineCount() - 1;
    viewport()->update();
}

// The end lies after the last line's characters and before its line feed, matching selectedText().
// For the lines "ab" and "cde" the range is 0 to 6. The outputs are left untouched when the result
// is false.
bool LineView::selectionRange(qint64 *start, qint64 *end) const
{
    if (m_anchor < 0 || m_current < 0)
        return false;
    const int last = std::max(m_anchor, m_current);
    *start = offsetOfLine(std::min(m_anchor, m_current));
    *end = offsetOfLine(last) + m_store.unitsOf(last);
    return true;
}

// The indices are taken as given and may come in either order; the caller keeps them below
// lineCount(). A negative first line means no selection.
void LineView::selectLines(int first, int last)
{
    m_anchor = first;
    m_current = last;
    viewport()->update();
}

QRect LineView::characterRect(qint64 offset) const
{
    const int index = lineAtOffset(offset);
    if (index < 0)
        return {};
    const bool wrap = m_wrap == Wrap::ToWidth;
    const LineLayout::Cell cell = LineLayout(m_store.lineBytes(index))
                                      .cellAt(qsizetype(offset - offsetOfLine(index)), wrap ? columnsPerRow() : 0);
    // Row within the view: a line starting at row 40, a cell on its third row (2) and a scroll bar
    // at 35 give 7.
    const qsizetype row = m_rows.firstRowOf(index) + cell.row - verticalScrollBar()->value();
    // One row past the whole ones is accepted, because paintEvent() also draws the row cut off at
    // the bottom.
    if (row < 0 || row > visibleRows())
        return {};
    const qreal advance = columnWidth();
    const qreal x = Margin - horizontalScrollBar()->value() + cell.column * advance;
    return QRect(int(x), Margin + int(row) * lineHeight(), int(std::ceil(cell.width * advance)), lineHeight());
}

// The reverse of characterRect(): point to row and column, then to a line and a character in it.
qint64 LineView::offsetAt(const QPoint &point) const
{
    const qsizetype row = verticalScrollBar()->value() + (point.y() - Margin) / lineHeight();
    // The top margin needs its own test: the division above rounds toward zero and would count it
    // as the first row.
    if (point.y() < Margin || row >= m_rows.rowCount())
        return -1;
    const RowIndex::Place place = m_rows.placeOfRow(row);
    const qsizetype column =
        std::max<qsizetype>(0, qsizetype((point.x() - Margin + horizontalScrollBar()->value()) / columnWidth()));
    const LineLayout layout(m_store.lineBytes(place.line));
    return offsetOfLine(int(place.line)) +
           layout.unitAt(place.row, column, m_wrap == Wrap::ToWidth ? columnsPerRow() : 0);
}

QRect LineView::screenRect(qint64 offset) const
{
    const QRect local = characterRect(offset);
    // Out of view must stay an empty rectangle; mapping it would give it a place on the screen.
    if (local.isEmpty())
        return {};
    return QRect(viewport()->mapToGlobal(local.topLeft()), local.size());
}

qint64 LineView::offsetAtScreen(const QPoint &point) const
{
    return offsetAt(viewport()->mapFromGlobal(point));
}

void LineView::scrollToLine(int line)
{
    if (line < 0 || line >= lineCount())
        return;
    const qsizetype row = m_rows.firstRowOf(line);
    QScrollBar *bar = verticalScrollBar();
    // A line whose first row is in view moves nothing. Otherwise that row goes to the top, or as
    // near to it as the end of the range allows.
    if (row < bar->value() || row >= bar->value() + visibleRows())
        bar->setValue(int(std::min<qsizetype>(row, INT_MAX)));
}

QString LineView::rowText(int row) const
{
    const RowIndex::Place place = m_rows.placeOfRow(row);
    if (row < 0 || place.line >= lineCount())
        return {};
    const QByteArrayView bytes = m_store.lineBytes(place.line);
    if (m_wrap == Wrap::None)
        return LineStore::decode(bytes);
    const LineLayout layout(bytes);
    const LineLayout::Cursor start = layout.rowStart(place.row, columnsPerRow());
    const LineLayout::Cursor end = layout.rowEnd(start, columnsPerRow());
    return LineStore::decode(bytes.sliced(start.bytes, end.bytes - start.bytes));
}

QList<LineView::Run> LineView::rowRuns(int row) const
{
    const RowIndex::Place place = m_rows.placeOfRow(row);
    if (row < 0 || place.line >= lineCount())
        return {};
    const LineLayout layout(m_store.lineBytes(place.line));
    const bool heading = isHeading(int(place.line));
    if (m_wrap == Wrap::None)
        return layout.runs({}, layout.end(), 0, heading);
    const LineLayout::Cursor start = layout.rowStart(place.row, columnsPerRow());
    // Passing the start's columns makes the run columns count from the row's left edge, not from
    // the start of the line.
    return layout.runs(start, layout.rowEnd(start, columnsPerRow()), start.columns, heading);
}

QString LineView::attributesAt(qint64 offset, qint64 *start, qint64 *end) const
{
    *start = *end = offset;
    const int index = lineAtOffset(offset);
    if (index < 0 || offset < 0 || offset > characterCount())
        return {};
    const qint64 lineStart = offsetOfLine(index);
    const qsizetype target = qsizetype(offset - lineStart);
    const bool heading = isHeading(index);
    // In "ab" and "cde", offset 2 is the line feed, with range 2 to 3. Offset 6, the end of the
    // text, gets the empty range 6 to 6.
    if (target >= m_store.unitsOf(index))
    {
        // The LF after the line.
        *end = std::min<qint64>(offset + 1, characterCount());
        return RowPainter::attributes(palette(), heading, LineLayout::Look::Text);
    }
    // Spans count from the start of the line, so lineStart is added to turn them into text
    // offsets.
    const LineLayout::Span span = LineLayout(m_store.lineBytes(index)).spanAt(target);
    *start = lineStart + span.start;
    *end = lineStart + span.end;
    return RowPainter::attributes(palette(), heading, span.look);
}

// The characters a row holds when wrapping, with room kept for the vertical
// scroll bar whether it shows or not: its coming and going must not re-wrap.
int LineView::rowColumns() const
{
    if (m_wrap == Wrap::None)
        return 1;
    // Measured from the whole widget, as the viewport narrows when the bar shows. A width of 820
    // with a 16 px bar leaves 796, which at 8 px a character is 99 columns.
    const int room = contentsRect().width() - verticalScrollBar()->sizeHint().width() - 2 * Margin;
    return std::max(1, int(room / columnWidth()));
}

// At least 1, because column counts and hit tests divide by it.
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

// Whole rows only: 210 px at 20 px a row gives 10. A viewport shorter than a row still counts one,
// so a page is never 0.
int LineView::visibleRows() const
{
    return std::max(1, (viewport()->height() - 2 * Margin) / lineHeight());
}

// Takes points outside the viewport too, as a drag gives them: with the bar at 10 and 20 px rows,
// y = -50 means row 8. The result is clamped to the first and last line, and is 0 when there are
// none.
int LineView::lineAt(int y) const
{
    const qsizetype row = std::max(0, verticalScrollBar()->value() + (y - Margin) / lineHeight());
    return int(std::clamp<qsizetype>(m_rows.placeOfRow(row).line, 0, std::max(0, lineCount() - 1)));
}

void LineView::updateScrollBars()
{
    const int page = visibleRows();
    QScrollBar *v = verticalScrollBar();
    // With 100 rows and a page of 30 the maximum is 70, which puts row 99 at the bottom.
    v->setRange(0, std::max(0, rowCount() - page));
    v->setPageStep(page);
    v->setSingleStep(1);
    QScrollBar *h = horizontalScrollBar();
    if (m_wrap == Wrap::ToWidth)
    {
        // Holds the value at 0, so code that subtracts the horizontal scroll works in both modes.
        h->setRange(0, 0);
        return;
    }
    // Fixed pitch: the widest line follows from its length, without measuring text.
    const int width = int(std::min<qreal>(INT_MAX / 2, std::ceil(m_rows.longest() * columnWidth()))) + 2 * Margin;
    // The text width was capped at half of INT_MAX so that adding the margins could not overflow.
    h->setRange(0, std::max(0, width - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(fontMetrics().horizontalAdvance(QLatin1Char('M')));
}

void LineView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const qreal advance = columnWidth();
    RowPainter rows(painter, *this, advance);
    const int height = lineHeight();
    const int width = viewport()->width();
    const bool wrap = m_wrap == Wrap::ToWidth;
    const int selFirst = std::min(m_anchor, m_current);
    const int selLast = std::max(m_anchor, m_current);
    // Only the columns in view are laid out, however long a line is (one read
    // can make a line of 262144 characters): a row of the width when
    // wrapping, else the columns scrolled to, from one mark's width before the first.
    const int scrolled = wrap ? 0 : horizontalScrollBar()->value();
    const qsizetype firstColumn = wrap ? 0 : std::max(qsizetype(0), qsizetype(scrolled / advance) - 10);
    // At 8 px a character, scrolled by 800 px in a 640 px viewport, columns 100 to 179 show and 90
    // to 181 are laid out.
    const qsizetype columns = wrap ? columnsPerRow() : qsizetype(width / advance) + 12;

    RowIndex::Place place = m_rows.placeOfRow(verticalScrollBar()->value());
    qsizetype rowsOfLine = place.line < lineCount() ? m_rows.rowsOf(place.line) : 1;
    LineLayout::Cursor next{-1}; // where the row after a wrapped one starts
    // Runs one row past the whole ones, to fill the strip left at the bottom.
    for (int y = Margin, n = 0; n <= visibleRows() && place.line < lineCount(); ++n, y += height)
    {
        const LineLayout layout(m_store.lineBytes(place.line));
        const bool heading = isHeading(int(place.line));
        LineLayout::Cursor start = next;
        // Only the top row and the first row of a line look up their start. Later rows of a
        // wrapped line go on from where the row before ended, which saves walking the line again.
        if (start.bytes < 0)
            start = wrap ? layout.rowStart(place.row, columns) : layout.skipTo(firstColumn);
        const LineLayout::Cursor end =
            wrap ? layout.rowEnd(start, columns) : layout.reach(start, firstColumn + columns);
        const bool selected = m_anchor >= 0 && place.line >= selFirst && place.line <= selLast;
        m_painted += rows.draw(layout.runs(start, end, wrap ? start.columns : 0, heading), QRect(0, y, width, height),
                               Margin - scrolled, heading, selected);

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
}

void LineView::resizeEvent(QResizeEvent *event)
{
    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    // The line is remembered, not the row, since wrapping again gives rows other numbers. It must
    // be read before the relayout below.
    const qsizetype top = m_rows.placeOfRow(bar->value()).line;
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone keeps the rows, so the cost of laying out every line is spared.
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
        // A new font changes how many characters fit a row; without wrapping, just the scroll
        // ranges and the painting depend on it.
        if (m_wrap == Wrap::ToWidth)
            relayout();
        refresh();
    }
}

void LineView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy)
    {
        const QString chosen = selectedText();
        // With nothing to copy the clipboard keeps what it had, and the key still counts as
        // handled.
        if (!chosen.isEmpty())
            QApplication::clipboard()->setText(chosen);
        return;
    }
    if (event == QKeySequence::SelectAll)
    {
        selectAll();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void LineView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || lineCount() == 0)
        return QAbstractScrollArea::mousePressEvent(event);
    const int line = lineAt(int(event->position().y()));
    if (!(event->modifiers() & Qt::ShiftModifier) || m_anchor < 0)
        m_anchor = line;
    m_current = line;
    viewport()->update();
}

void LineView::mouseMoveEvent(QMouseEvent *event)
{
    // A clear() in mid-drag removes the anchor, and moves are then left to the base class until
    // the next press.
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return QAbstractScrollArea::mouseMoveEvent(event);
    m_current = lineAt(int(event->position().y()));
    viewport()->update();
}
