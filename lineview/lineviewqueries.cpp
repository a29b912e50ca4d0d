// What a screen reader and the mouse ask of a line view: where a character
// stands on screen and which character stands at a point, the text and the
// runs of one row, and the text attributes around an offset.

#include "lineview.h"

#include <QScrollBar>

#include <cmath>

QRect LineView::characterRect(qint64 offset) const
{
    const int index = lineAtOffset(offset);
    if (index < 0)
        return {};
    const bool wrap = m_wrap == Wrap::ToWidth;
    // The words read before a heading are not drawn: they stand where its first character does.
    const qsizetype unit = qsizetype(std::max<qint64>(0, offset - textOffsetOfLine(index)));
    const LineLayout::Cell cell = LineLayout(m_store.lineBytes(index)).cellAt(unit, wrap ? columnsPerRow() : 0);
    const qsizetype row = m_rows.firstRowOf(index) + cell.row - verticalScrollBar()->value();
    if (row < 0 || row > visibleRows())
        return {};
    const qreal advance = columnWidth();
    const qreal x = Margin - horizontalScrollBar()->value() + cell.column * advance;
    return QRect(int(x), Margin + int(row) * lineHeight(), int(std::ceil(cell.width * advance)), lineHeight());
}

qint64 LineView::offsetAt(const QPoint &point) const
{
    const qsizetype row = verticalScrollBar()->value() + (point.y() - Margin) / lineHeight();
    if (point.y() < Margin || row >= m_rows.rowCount())
        return -1;
    const RowIndex::Place place = m_rows.placeOfRow(row);
    const qsizetype column =
        std::max<qsizetype>(0, qsizetype((point.x() - Margin + horizontalScrollBar()->value()) / columnWidth()));
    const LineLayout layout(m_store.lineBytes(place.line));
    return textOffsetOfLine(int(place.line)) +
           layout.unitAt(place.row, column, m_wrap == Wrap::ToWidth ? columnsPerRow() : 0);
}

QRect LineView::screenRect(qint64 offset) const
{
    const QRect local = characterRect(offset);
    if (local.isEmpty())
        return {};
    return QRect(viewport()->mapToGlobal(local.topLeft()), local.size());
}

qint64 LineView::offsetAtScreen(const QPoint &point) const
{
    return offsetAt(viewport()->mapFromGlobal(point));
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
    return layout.runs(start, layout.rowEnd(start, columnsPerRow()), start.columns, heading);
}

QString LineView::attributesAt(qint64 offset, qint64 *start, qint64 *end) const
{
    *start = *end = offset;
    const int index = lineAtOffset(offset);
    if (index < 0 || offset < 0 || offset > characterCount())
        return {};
    const qint64 lineStart = textOffsetOfLine(index);
    const qsizetype target = qsizetype(std::max<qint64>(0, offset - lineStart));
    const bool heading = isHeading(index);
    const qsizetype units = m_store.unitsOf(index);
    if (offset >= lineStart && target >= units)
    {
        // The LF after the line.
        *end = std::min<qint64>(offset + 1, characterCount());
        return RowPainter::attributes(palette(), heading, LineLayout::Look::Text);
    }
    // The reader prefix reads like the plain text of its line, and joins the
    // first stretch of that text when the stretch is plain too.
    const LineLayout::Span span = units > 0 ? LineLayout(m_store.lineBytes(index)).spanAt(target)
                                            : LineLayout::Span{0, 0, LineLayout::Look::Text};
    const bool prefixJoins = span.start == 0 && span.look == LineLayout::Look::Text;
    if (offset < lineStart && !prefixJoins)
    {
        *start = offsetOfLine(index);
        *end = lineStart;
        return RowPainter::attributes(palette(), heading, LineLayout::Look::Text);
    }
    *start = prefixJoins ? offsetOfLine(index) : lineStart + span.start;
    *end = lineStart + span.end;
    return RowPainter::attributes(palette(), heading, span.look);
}
