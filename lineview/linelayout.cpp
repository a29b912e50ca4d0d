#include "linelayout.h"

#include "linestore.h"

#include <QChar>

#include <cstring>

namespace
{
using Cursor = LineLayout::Cursor;

enum class Kind : unsigned char
{
    Plain,
    Mark,   // a combining mark drawn on its base
    Hidden, // a combining mark past the few drawn on one base
    Special // a control or format character, drawn as a mark
};

// Combining marks drawn on one base; the rest are left out of the drawing.
constexpr int MostMarks = 4;

struct Glyph
{
    int bytes;
    int units;
    int width; // columns
    Kind kind;
    char32_t code;
};

int SpecialWidth(char32_t code)
{
    return code > 0xFFFFF ? 10 : code > 0xFFFF ? 9 : 8;
}

QString SpecialText(char32_t code)
{
    return QStringLiteral("<U+%1>").arg(uint(code), 4, 16, QLatin1Char('0')).toUpper();
}

// A character past ASCII, read as ReadGlyph() does.
Glyph ReadWideGlyph(const unsigned char *p, qsizetype n, int marks)
{
    const unsigned lead = p[0];
    const Utf8Step w = NextUtf8Character(p, n);
    if (w.bytes == 1)
        return {1, 1, 1, Kind::Plain, 0xFFFD};
    char32_t code = lead & (0x7Fu >> w.bytes);
    for (qsizetype i = 1; i < w.bytes; ++i)
        code = (code << 6) | (p[i] & 0x3Fu);
    const int bytes = int(w.bytes);
    const int units = int(w.units);
    switch (QChar::category(code))
    {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return {bytes, units, SpecialWidth(code), Kind::Special, code};
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
        // A mark with no base stands on its own column.
        if (marks >= 0)
            return {bytes, units, 0, marks < MostMarks ? Kind::Mark : Kind::Hidden, code};
        break;
    default:
        break;
    }
    return {bytes, units, units, Kind::Plain, code};
}

// The character at p; `marks` is how many combining marks its base carries
// already, or -1 when there is no base to carry them. Small, so that the
// walks over a line inline it for ASCII.
inline Glyph ReadGlyph(const unsigned char *p, qsizetype n, int marks)
{
    const unsigned lead = p[0];
    if (lead >= 0x80)
        return ReadWideGlyph(p, n, marks);
    if (lead < 0x20 || lead == 0x7F)
        return {1, 1, SpecialWidth(lead), Kind::Special, lead};
    return {1, 1, 1, Kind::Plain, lead};
}

inline void Step(Cursor &at, const Glyph &cell)
{
    at.bytes += cell.bytes;
    at.units += cell.units;
    at.columns += cell.width;
    at.marks = cell.kind == Kind::Special ? -1 : cell.kind == Kind::Plain ? 0 : at.marks + 1;
}

inline Glyph GlyphAt(QByteArrayView bytes, const Cursor &at)
{
    return ReadGlyph(reinterpret_cast<const unsigned char *>(bytes.data()) + at.bytes, bytes.size() - at.bytes,
                     at.marks);
}

// Steps over characters from `at` while `take(at, cell)` says so.
template <typename Take> Cursor WalkWhile(QByteArrayView bytes, Cursor at, Take take)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    while (at.bytes < n)
    {
        const Glyph cell = ReadGlyph(p + at.bytes, n - at.bytes, at.marks);
        if (!take(at, cell))
            break;
        Step(at, cell);
    }
    return at;
}

void AppendCode(QString &text, char32_t code)
{
    if (code < 0x10000)
    {
        text.append(QChar(char16_t(code)));
        return;
    }
    text.append(QChar(QChar::highSurrogate(code)));
    text.append(QChar(QChar::lowSurrogate(code)));
}
} // namespace

LineLayout::Cursor LineLayout::end() const
{
    // Printable ASCII, most of every log line, takes one column a byte: it is
    // counted in one pass, and only what follows it is read character by character.
    const auto *p = reinterpret_cast<const unsigned char *>(m_bytes.data());
    const qsizetype n = m_bytes.size();
    qsizetype plain = 0;
    // Eight bytes at a time: none at or above 0x80, below 0x20, or 0x7F.
    constexpr quint64 Ones = 0x0101010101010101u;
    constexpr quint64 Highs = 0x8080808080808080u;
    while (n - plain >= 8)
    {
        quint64 word;
        std::memcpy(&word, p + plain, sizeof word);
        const quint64 del = word ^ (0x7F * Ones);
        if ((word & Highs) || ((word - 0x20 * Ones) & ~word & Highs) || ((del - Ones) & ~del & Highs))
            break;
        plain += 8;
    }
    while (plain < n && p[plain] >= 0x20 && p[plain] < 0x7F)
        ++plain;
    Cursor at;
    at.bytes = at.units = at.columns = plain;
    if (plain > 0)
        at.marks = 0;
    return WalkWhile(m_bytes, at, [](const Cursor &, const Glyph &) { return true; });
}

qsizetype LineLayout::rowCount(qsizetype width) const
{
    qsizetype rows = 1;
    for (Cursor at = rowEnd({}, width); at.bytes < m_bytes.size(); at = rowEnd(at, width))
        ++rows;
    return rows;
}

LineLayout::Cursor LineLayout::rowStart(qsizetype row, qsizetype width) const
{
    Cursor at;
    for (qsizetype r = 0; r < row && at.bytes < m_bytes.size(); ++r)
        at = rowEnd(at, width);
    return at;
}

LineLayout::Cursor LineLayout::rowEnd(Cursor start, qsizetype width) const
{
    return WalkWhile(m_bytes, start,
                     [&](const Cursor &at, const Glyph &cell)
                     { return at.columns - start.columns + cell.width <= width || at.bytes == start.bytes; });
}

LineLayout::Cursor LineLayout::skipTo(qsizetype column) const
{
    return WalkWhile(m_bytes, {},
                     [&](const Cursor &at, const Glyph &cell) { return at.columns + cell.width <= column; });
}

LineLayout::Cursor LineLayout::reach(Cursor from, qsizetype column) const
{
    return WalkWhile(m_bytes, from,
                     [&](const Cursor &at, const Glyph &cell) { return at.columns < column || cell.width == 0; });
}

QList<RowRun> LineLayout::runs(Cursor from, Cursor to, qsizetype origin, bool heading) const
{
    QList<RowRun> runs;
    RowRun text{0, 0, heading ? RowRun::Look::Heading : RowRun::Look::Text, {}};
    const auto flush = [&]
    {
        if (text.columns > 0 || !text.text.isEmpty())
            runs.append(text);
        text.text.clear();
        text.columns = 0;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(m_bytes.data());
    for (Cursor at = from; at.bytes < to.bytes;)
    {
        const Glyph cell = ReadGlyph(p + at.bytes, m_bytes.size() - at.bytes, at.marks);
        if (cell.kind == Kind::Special)
        {
            flush();
            runs.append({at.columns - origin, cell.width, RowRun::Look::Mark, SpecialText(cell.code)});
        }
        else if (cell.kind != Kind::Hidden)
        {
            if (text.text.isEmpty())
                text.column = at.columns - origin;
            AppendCode(text.text, cell.code);
            text.columns += cell.width;
        }
        Step(at, cell);
    }
    flush();
    return runs;
}

LineLayout::Cell LineLayout::cellAt(qsizetype unit, qsizetype width) const
{
    // The row that holds the character; the LF stands just past the last row.
    Cursor rowStart;
    qsizetype row = 0;
    if (width > 0)
        for (Cursor end = rowEnd(rowStart, width); end.units <= unit && end.bytes < m_bytes.size();
             end = rowEnd(rowStart, width))
        {
            rowStart = end;
            ++row;
        }
    const Cursor at =
        WalkWhile(m_bytes, rowStart, [&](const Cursor &a, const Glyph &cell) { return a.units + cell.units <= unit; });
    qsizetype column = at.columns - rowStart.columns;
    int cellWidth = 1;
    if (at.bytes < m_bytes.size())
    {
        const Glyph c = GlyphAt(m_bytes, at);
        // Each unit of a surrogate pair has a column; a mark is as wide as its text.
        column += c.kind == Kind::Plain ? unit - at.units : 0;
        cellWidth = c.kind == Kind::Special ? c.width : 1;
    }
    return {row, column, cellWidth};
}

qsizetype LineLayout::unitAt(qsizetype row, qsizetype column, qsizetype width) const
{
    const Cursor start = width > 0 ? rowStart(row, width) : Cursor{};
    const Cursor stop = width > 0 ? rowEnd(start, width) : end();
    const qsizetype wanted = start.columns + column;
    Cursor at = start;
    Cursor last = start; // the last character that starts a column
    while (at.bytes < stop.bytes)
    {
        const Glyph cell = GlyphAt(m_bytes, at);
        if (at.columns + cell.width > wanted && cell.width > 0)
            return at.units + (cell.kind == Kind::Plain ? wanted - at.columns : 0);
        if (cell.width > 0)
            last = at;
        Step(at, cell);
    }
    return stop.bytes >= m_bytes.size() ? stop.units : last.units;
}

LineLayout::Span LineLayout::spanAt(qsizetype unit) const
{
    // Runs of one look: text, marks for control and format characters, and
    // combining marks left out of the drawing.
    const auto lookOf = [](Kind k) {
        return k == Kind::Special ? Look::Mark : k == Kind::Hidden ? Look::Hidden : Look::Text;
    };
    Look runLook = Look::Text;
    qsizetype runStart = 0;
    bool found = false;
    Cursor at;
    while (at.bytes < m_bytes.size())
    {
        const Glyph cell = GlyphAt(m_bytes, at);
        if (at.bytes == 0 || lookOf(cell.kind) != runLook)
        {
            if (found)
                break;
            runLook = lookOf(cell.kind);
            runStart = at.units;
        }
        Step(at, cell);
        found = at.units > unit;
    }
    return {runStart, at.units, runLook};
}
