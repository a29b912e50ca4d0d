#include "textcursor.h"

#include "linelayout.h"
#include "linestore.h"
#include "rowindex.h"

#include <QTextBoundaryFinder>

namespace
{
// The grapheme boundary at or before `unit`: a cursor never splits a character.
qsizetype GraphemeStart(const QString &text, qsizetype unit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(unit);
    if (finder.isAtBoundary())
        return unit;
    const qsizetype before = finder.toPreviousBoundary();
    return before < 0 ? 0 : before;
}

// The next grapheme boundary after `unit`, or the one before it going back.
qsizetype NextGrapheme(const QString &text, qsizetype unit, bool forward)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(unit);
    const qsizetype at = forward ? finder.toNextBoundary() : finder.toPreviousBoundary();
    return at < 0 ? (forward ? text.size() : 0) : at;
}

// Where the next word starts after `unit` (or the last one before it, going
// back), past the spaces before it; the line's end or start when none does.
qsizetype NextWord(const QString &text, qsizetype unit, bool forward)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    finder.setPosition(unit);
    for (;;)
    {
        const qsizetype at = forward ? finder.toNextBoundary() : finder.toPreviousBoundary();
        if (at <= 0 || at >= text.size())
            return at < 0 ? (forward ? text.size() : 0) : at;
        if (!(finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem))
            continue;
        // A word may start within a grapheme (a letter after a prepended
        // sign): the stop is before that grapheme, unless that is no move.
        const qsizetype stop = GraphemeStart(text, at);
        if (!forward || stop > unit)
            return stop;
    }
}
} // namespace

bool TextCursor::selectionRange(qint64 *start, qint64 *end) const
{
    if (!hasSelection())
        return false;
    *start = offsetOf(selectionStart());
    *end = offsetOf(selectionEnd());
    return true;
}

TextCursor::Change TextCursor::move(Move move, bool select, qsizetype pageRows)
{
    const bool vertical =
        move == Move::NextRow || move == Move::PreviousRow || move == Move::NextPage || move == Move::PreviousPage;
    if (!vertical)
        m_goalColumn = -1;
    const Position to = moved(m_position, move, pageRows);
    return place(select ? m_anchor : to, to);
}

TextCursor::Change TextCursor::select(Position anchor, Position position)
{
    m_goalColumn = -1;
    return place(anchor, position);
}

// The selection changes unless it stays as it was or stays empty.
TextCursor::Change TextCursor::place(Position anchor, Position position)
{
    const Change change{position != m_position,
                        !(anchor == m_anchor && position == m_position) && (anchor != position || hasSelection())};
    m_anchor = anchor;
    m_position = position;
    return change;
}

TextCursor::Change TextCursor::selectOffsets(qint64 start, qint64 end)
{
    return select(positionOf(start), positionOf(end));
}

TextCursor::Change TextCursor::selectAll()
{
    return select(Position{}, textEnd());
}

TextCursor::Change TextCursor::selectLines(int first, int last)
{
    const int lines = m_store.lineCount();
    if (first < 0 || last < 0 || lines == 0)
        return select(m_position, m_position);
    first = std::clamp(first, 0, lines - 1);
    last = std::clamp(last, 0, lines - 1);
    if (first <= last)
        return select({first, 0}, {last, m_store.unitsOf(last)});
    return select({first, m_store.unitsOf(first)}, {last, 0});
}

TextCursor::Position TextCursor::positionOf(qint64 offset) const
{
    const int line = m_store.lineAtOffset(std::clamp<qint64>(offset, 0, m_store.characterCount()));
    if (line < 0)
        return {};
    // An offset in a line's reader prefix stands before its first character.
    const qsizetype unit = std::clamp<qsizetype>(offset - m_store.textOffsetOfLine(line), 0, m_store.unitsOf(line));
    return {line, unit};
}

qint64 TextCursor::offsetOf(Position p) const
{
    return m_store.lineCount() == 0 ? 0 : m_store.textOffsetOfLine(p.line) + p.unit;
}

TextCursor::Position TextCursor::textEnd() const
{
    const int lines = m_store.lineCount();
    return lines == 0 ? Position{} : Position{lines - 1, m_store.unitsOf(lines - 1)};
}

TextCursor::Cell TextCursor::cell() const
{
    if (m_store.lineCount() == 0)
        return {0, 0};
    const LineLayout::Cell at = LineLayout(m_store.lineBytes(m_position.line)).cellAt(m_position.unit, wrapWidth());
    // The end of a line that fills its last row stands on that row.
    return {m_rows.firstRowOf(m_position.line) + std::min(at.row, m_rows.rowsOf(m_position.line) - 1), at.column};
}

void TextCursor::linesDropped(qsizetype cut)
{
    if (cut == 0)
        return;
    for (Position *end : {&m_anchor, &m_position})
        *end = end->line < cut ? Position{} : Position{int(end->line - cut + 1), end->unit};
}

void TextCursor::clear()
{
    m_anchor = m_position = Position{};
    m_goalColumn = -1;
}

// Where a move takes the cursor. Only the lines it leaves and reaches are read.
TextCursor::Position TextCursor::moved(Position from, Move move, qsizetype pageRows)
{
    const int lines = m_store.lineCount();
    if (lines == 0)
        return {};
    const qsizetype units = m_store.unitsOf(from.line);
    switch (move)
    {
    case Move::NextCharacter:
    case Move::NextWord:
        if (from.unit < units)
        {
            const QString text = m_store.line(from.line);
            return {from.line,
                    move == Move::NextWord ? NextWord(text, from.unit, true) : NextGrapheme(text, from.unit, true)};
        }
        return from.line + 1 < lines ? Position{from.line + 1, 0} : from;
    case Move::PreviousCharacter:
    case Move::PreviousWord:
        if (from.unit > 0)
        {
            const QString text = m_store.line(from.line);
            return {from.line, move == Move::PreviousWord ? NextWord(text, from.unit, false)
                                                          : NextGrapheme(text, from.unit, false)};
        }
        return from.line > 0 ? Position{from.line - 1, m_store.unitsOf(from.line - 1)} : from;
    case Move::NextRow:
        return rowsAway(from, 1);
    case Move::PreviousRow:
        return rowsAway(from, -1);
    case Move::NextPage:
        return rowsAway(from, std::max<qsizetype>(1, pageRows));
    case Move::PreviousPage:
        return rowsAway(from, -std::max<qsizetype>(1, pageRows));
    case Move::LineStart:
        return {from.line, 0};
    case Move::LineEnd:
        return {from.line, units};
    case Move::TextStart:
        return {};
    case Move::TextEnd:
        return textEnd();
    }
    return from;
}

// The place `rows` rows up or down, in the column the vertical moves keep
// to; past the first or last row, the start or end of the text.
TextCursor::Position TextCursor::rowsAway(Position from, qsizetype rows)
{
    const qsizetype width = wrapWidth();
    const LineLayout::Cell cell = LineLayout(m_store.lineBytes(from.line)).cellAt(from.unit, width);
    if (m_goalColumn < 0)
        m_goalColumn = cell.column;
    const qsizetype row = m_rows.firstRowOf(from.line) + std::min(cell.row, m_rows.rowsOf(from.line) - 1);
    const qsizetype target = row + rows;
    if (target < 0)
        return {};
    if (target >= m_rows.rowCount())
        return textEnd();
    const RowIndex::Place place = m_rows.placeOfRow(target);
    const int line = int(place.line);
    const qsizetype unit = LineLayout(m_store.lineBytes(line)).unitAt(place.row, m_goalColumn, width);
    return {line, GraphemeStart(m_store.line(line), unit)};
}

qsizetype TextCursor::wrapWidth() const
{
    return m_rows.wraps() ? m_rows.columns() : 0;
}
