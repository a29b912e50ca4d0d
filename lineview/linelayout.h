#pragma once

#include <QByteArrayView>
#include <QList>
#include <QString>

// A stretch of one row, drawn in one look.
struct RowRun
{
    enum class Look
    {
        Text,
        Heading,
        Mark // a control or format character, shown by its code point
    };
    qsizetype column; // from the row's start (wrapping) or the line's
    qsizetype columns;
    Look look;
    QString text; // as drawn: a mark's text, or the characters kept
};

// How one stored line's characters stand in columns and rows, for a
// fixed-pitch font: each UTF-16 unit of ordinary text takes a column, a
// combining mark shares its base's columns (only the first few on one base
// are drawn), and a control or format character is drawn as its code point,
// "<U+202E>", taking the columns of that text. A line is one row, or, wrapped
// to a width, as many rows as it needs, each cut between whole characters.
// Only the bytes asked about are read.
class LineLayout
{
public:
    // A place in the line: the bytes, UTF-16 units and columns before it.
    struct Cursor
    {
        qsizetype bytes = 0;
        qsizetype units = 0;
        qsizetype columns = 0;
        int marks = -1; // marks on the character before, -1 when none can go there
    };
    // What the character at a place looks like, as assistive technology is told.
    enum class Look
    {
        Text,
        Mark,  // a control or format character
        Hidden // a combining mark past the few drawn on one base
    };
    struct Span
    {
        qsizetype start; // UTF-16 units from the line's start
        qsizetype end;
        Look look;
    };
    struct Cell
    {
        qsizetype row; // within the line
        qsizetype column;
        int width;
    };

    // No character takes more columns than this many per byte ("<U+0009>").
    static constexpr qsizetype MostColumnsPerByte = 8;

    explicit LineLayout(QByteArrayView bytes) : m_bytes(bytes) {}

    Cursor end() const;
    // The rows the line takes wrapped to `width` columns.
    qsizetype rowCount(qsizetype width) const;
    // Where a wrapped row starts, and where the row from `start` ends: the
    // characters that fit in `width`, at least one.
    Cursor rowStart(qsizetype row, qsizetype width) const;
    Cursor rowEnd(Cursor start, qsizetype width) const;
    // Past the characters that end at or before a column.
    Cursor skipTo(qsizetype column) const;
    // From `from`, past the characters that start before a column, and the
    // combining marks on the last of them.
    Cursor reach(Cursor from, qsizetype column) const;

    // The runs drawn for the characters from `from` to `to`, columns counted from `origin`.
    QList<RowRun> runs(Cursor from, Cursor to, qsizetype origin, bool heading) const;
    // Where the character at a unit is drawn: the row when wrapping to
    // `width` (0: not wrapping), its column in that row and its width. The LF
    // stands just past the last character.
    Cell cellAt(qsizetype unit, qsizetype width) const;
    // The unit drawn at a column of a row (0 and a width of 0: not wrapping);
    // past the end of the line its LF, past a wrapped row its last character.
    qsizetype unitAt(qsizetype row, qsizetype column, qsizetype width) const;
    // The run of one look that holds a unit, from the line's start.
    Span spanAt(qsizetype unit) const;

private:
    QByteArrayView m_bytes;
};
