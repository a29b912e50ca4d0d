#include "rowindex.h"

#include "linelayout.h"
#include "linestore.h"

#include <algorithm>
#include <climits>

namespace
{
template <typename Tall> auto TallAtOrAfter(Tall &tall, qsizetype line)
{
    return std::lower_bound(tall.begin(), tall.end(), line, [](const auto &t, qsizetype l) { return t.line < l; });
}
} // namespace

void RowIndex::relayout(const LineStore &store, int columns)
{
    m_columns = columns;
    clear();
    note(store, 0);
}

void RowIndex::clear()
{
    m_tall.clear();
    m_lines = 0;
    m_rows = 0;
    m_longest = 0;
    m_measured = 0;
}

// Counts the rows of the lines from `from` on, measuring a line only when it
// is long enough to need it, from the most a byte can take.
void RowIndex::note(const LineStore &store, qsizetype from)
{
    m_lines = store.lineCount();
    if (!m_wrap)
    {
        // A row a line; the widths wait until the longest is asked for.
        m_rows = m_lines;
        return;
    }
    // Lines of printable ASCII take a column a byte: their rows follow from their length.
    const qsizetype ascii = store.printableAsciiFrom();
    for (qsizetype index = from; index < m_lines; ++index)
    {
        const QByteArrayView bytes = store.lineBytes(index);
        qsizetype rows = 1;
        if (index >= ascii)
            rows = std::max<qsizetype>(1, (bytes.size() + m_columns - 1) / m_columns);
        // The plain walk to the end is cheaper than cutting rows: most lines fit in one.
        else if (bytes.size() * LineLayout::MostColumnsPerByte > m_columns)
        {
            const LineLayout layout(bytes);
            if (layout.end().columns > m_columns)
                rows = layout.rowCount(m_columns);
        }
        if (rows > 1)
            m_tall.push_back({index, m_rows, rows});
        m_rows += rows;
    }
}

int RowIndex::longest(const LineStore &store) const
{
    const qsizetype count = std::min<qsizetype>(m_lines, store.lineCount());
    if (m_measured >= count)
        return m_longest;
    // The newest lines are mostly printable ASCII, whose columns are their bytes.
    const qsizetype printable = std::clamp(store.printableAsciiFrom(), m_measured, count);
    qsizetype longest = std::max<qsizetype>(m_longest, store.longestLineBytes(printable, count));
    for (qsizetype index = m_measured; index < printable; ++index)
    {
        const QByteArrayView bytes = store.lineBytes(index);
        if (bytes.size() * LineLayout::MostColumnsPerByte > longest)
            longest = std::max<qsizetype>(longest, LineLayout(bytes).end().columns);
    }
    m_longest = int(std::min<qsizetype>(INT_MAX, longest));
    m_measured = count;
    return m_longest;
}

qsizetype RowIndex::updateRows(const LineStore &store, int noted, qsizetype cut)
{
    if (cut == 0)
    {
        note(store, noted);
        return 0;
    }
    if (!m_wrap)
    {
        // The widths are measured again when next asked for.
        relayout(store, m_columns);
        return std::min<qsizetype>(cut, noted);
    }
    // The lines kept keep their rows: nothing is measured again.
    const qsizetype gone = cut >= noted ? m_rows : firstRowOf(cut);
    const qsizetype noticeColumns = store.lineBytes(0).size();
    const qsizetype noticeRows = std::max<qsizetype>(1, (noticeColumns + m_columns - 1) / m_columns);
    m_tall.erase(m_tall.begin(), TallAtOrAfter(m_tall, cut));
    for (TallLine &tall : m_tall)
    {
        tall.line -= cut - 1;
        tall.firstRow += noticeRows - gone;
    }
    if (noticeRows > 1)
        m_tall.insert(m_tall.begin(), TallLine{0, 0, noticeRows});
    m_rows += noticeRows - gone;
    note(store, std::max<qsizetype>(1, noted - cut + 1));
    return gone;
}

qsizetype RowIndex::rowsOf(qsizetype line) const
{
    const auto tall = TallAtOrAfter(m_tall, line);
    return tall != m_tall.end() && tall->line == line ? tall->rows : 1;
}

qsizetype RowIndex::firstRowOf(qsizetype line) const
{
    const auto tall = TallAtOrAfter(m_tall, line);
    // The rows that tall lines add beyond one each, before this line.
    const qsizetype extra = tall != m_tall.end() ? tall->firstRow - tall->line : m_rows - m_lines;
    return line + extra;
}

RowIndex::Place RowIndex::placeOfRow(qsizetype row) const
{
    auto tall = std::upper_bound(m_tall.begin(), m_tall.end(), row,
                                 [](qsizetype r, const TallLine &t) { return r < t.firstRow; });
    if (tall == m_tall.begin())
        return {row, 0};
    --tall;
    if (row < tall->firstRow + tall->rows)
        return {tall->line, row - tall->firstRow};
    return {tall->line + 1 + (row - tall->firstRow - tall->rows), 0};
}
