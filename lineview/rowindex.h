#pragma once

#include "linestore.h"

#include <QtGlobal>

#include <vector>

// Which rows the stored lines take on screen: a line each, scrolled sideways,
// or, wrapped to a width, as many rows as a line needs. Only the lines that
// take more than one row are recorded, so short lines cost nothing here and
// finding a row's line is a binary search. A line is measured only when its
// bytes could make it longer than a row (or than the longest line so far);
// unwrapped lines are measured only when the longest is asked for.
class RowIndex
{
public:
    // A row as a line and a row within it.
    struct Place
    {
        qsizetype line;
        qsizetype row;
    };

    explicit RowIndex(bool wrap) : m_wrap(wrap) {}

    // Lays out every line anew, for rows of `columns` characters when wrapping.
    void relayout(const LineStore &store, int columns);
    // Catches up with the store after lines were added to the `noted` lines
    // already laid out, of which the oldest `cut` then went (a notice line
    // standing first in their place). Returns the rows of noted lines that went.
    qsizetype update(const LineStore &store, int noted, qsizetype cut)
    {
        // Unwrapped, a line added is a row added: nothing to measure yet.
        if (cut == 0 && !m_wrap)
        {
            m_lines = m_rows = store.lineCount();
            return 0;
        }
        return updateRows(store, noted, cut);
    }
    void clear();

    qsizetype rowCount() const { return m_rows; }
    qsizetype rowsOf(qsizetype line) const;
    qsizetype firstRowOf(qsizetype line) const;
    Place placeOfRow(qsizetype row) const;
    bool wraps() const { return m_wrap; }
    // Characters a row holds when wrapping.
    int columns() const { return m_columns; }
    // Columns of the longest line, when not wrapping: lines added since the
    // last call are measured now, all at once.
    int longest(const LineStore &store) const;
    qsizetype memoryUse() const { return qsizetype(m_tall.capacity() * sizeof(TallLine)); }

private:
    // A line that takes more than one row; every other line takes one.
    struct TallLine
    {
        qsizetype line;
        qsizetype firstRow;
        qsizetype rows;
    };

    qsizetype updateRows(const LineStore &store, int noted, qsizetype cut);
    void note(const LineStore &store, qsizetype from);

    const bool m_wrap;
    std::vector<TallLine> m_tall; // in line order (wrapping only)
    qsizetype m_lines = 0;
    qsizetype m_rows = 0;
    int m_columns = 1;
    mutable int m_longest = 0;
    mutable qsizetype m_measured = 0; // lines that m_longest covers (not wrapping)
};
