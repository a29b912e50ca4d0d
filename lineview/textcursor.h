#pragma once

#include <QtGlobal>

#include <algorithm>

class LineStore;
class RowIndex;

// The text cursor of a view of stored lines: where it stands, the anchor a
// selection runs from, the column that moves up and down keep to, and the
// moves, over the store and the rows the view gives it. A move stops only
// between whole graphemes, and reads only the line it leaves and the line it
// reaches. It knows nothing of painting or keys: the view turns keys and
// clicks into its calls and shows what they changed.
class TextCursor
{
public:
    // A place between characters: a line and the UTF-16 units before it in that line.
    struct Position
    {
        int line = 0;
        qsizetype unit = 0;
        friend bool operator==(Position a, Position b) { return a.line == b.line && a.unit == b.unit; }
        friend bool operator!=(Position a, Position b) { return !(a == b); }
        friend bool operator<(Position a, Position b)
        {
            return a.line < b.line || (a.line == b.line && a.unit < b.unit);
        }
    };
    enum class Move
    {
        NextCharacter, // a grapheme, or onto the next line from a line's end
        PreviousCharacter,
        NextWord, // to where the next word starts, or the line's end
        PreviousWord,
        NextRow, // in the kept column; past the last row, the text's end
        PreviousRow,
        NextPage, // as many rows as a screenful holds
        PreviousPage,
        LineStart,
        LineEnd,
        TextStart,
        TextEnd
    };
    // What a call changed, for what a screen reader is told: the cursor's
    // place, the selected stretch, both or neither.
    struct Change
    {
        bool moved = false;
        bool selection = false;
        explicit operator bool() const { return moved || selection; }
    };
    // Where the cursor is drawn: its row among all rows, its column in that row.
    struct Cell
    {
        qsizetype row;
        qsizetype column;
    };

    TextCursor(const LineStore &store, const RowIndex &rows) : m_store(store), m_rows(rows) {}

    Position position() const { return m_position; }
    Position anchor() const { return m_anchor; }
    Position selectionStart() const { return std::min(m_anchor, m_position); }
    Position selectionEnd() const { return std::max(m_anchor, m_position); }
    bool hasSelection() const { return m_anchor != m_position; }
    // The cursor as an offset of the store's text, as a screen reader counts.
    qint64 offset() const { return offsetOf(m_position); }
    // The selection as offsets; false when nothing is selected.
    bool selectionRange(qint64 *start, qint64 *end) const;

    // Takes the cursor one move away, the anchor with it unless `select`; a
    // page is `pageRows` rows. The moves up and down keep to the column the
    // first of them started from; any other call forgets that column.
    Change move(Move move, bool select, qsizetype pageRows);
    // Puts the anchor and the cursor where they are asked to stand.
    Change select(Position anchor, Position position);
    // The same by offsets; an offset among the words read before a line
    // stands before its first character.
    Change selectOffsets(qint64 start, qint64 end);
    Change selectAll();
    // The lines from first to last whole (last before first: the cursor at
    // the start); -1 drops the selection where the cursor is.
    Change selectLines(int first, int last);

    Position positionOf(qint64 offset) const;
    qint64 offsetOf(Position p) const;
    Position textEnd() const;
    Cell cell() const;

    // The store dropped its oldest `cut` lines and a notice stands first in
    // their place: both ends stay on the characters they were at, and an end
    // on a dropped line goes to the notice's start.
    void linesDropped(qsizetype cut);
    void clear();

private:
    Change place(Position anchor, Position position);
    Position moved(Position from, Move move, qsizetype pageRows);
    Position rowsAway(Position from, qsizetype rows);
    qsizetype wrapWidth() const;

    const LineStore &m_store;
    const RowIndex &m_rows;
    Position m_anchor; // a selection runs from the anchor to the cursor
    Position m_position;
    qsizetype m_goalColumn = -1; // the column moves up and down keep to, or -1
};
