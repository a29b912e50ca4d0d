#include "lineview.h"

#include "lineviewaccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStringDecoder>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
constexpr int Margin = 4;
constexpr qsizetype LinesPerMark = 64;

// A stretch of UTF-8 bytes and the UTF-16 units it decodes to.
struct Walked
{
    qsizetype bytes = 0;
    qsizetype units = 0;
};

// The bytes and UTF-16 units of the character at p, as QString::fromUtf8
// decodes it: a byte that starts no well-formed sequence is one U+FFFD.
Walked NextCharacter(const unsigned char *p, qsizetype n)
{
    const unsigned lead = p[0];
    int length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    }
    if (length == 0 || n < length || p[1] < low || p[1] > high)
        return {1, 1};
    for (int i = 2; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return {1, 1};
    return {length, length == 4 ? 2 : 1};
}

// Walks whole characters from the start of the bytes while they start before
// `limit` UTF-16 units: a fixed-pitch font gives each unit one column.
Walked Walk(const char *text, qsizetype n, qsizetype limit)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    Walked at;
    while (at.bytes < n && at.units < limit)
    {
        if (p[at.bytes] < 0x80)
        {
            ++at.bytes;
            ++at.units;
            continue;
        }
        const Walked c = NextCharacter(p + at.bytes, n - at.bytes);
        at.bytes += c.bytes;
        at.units += c.units;
    }
    return at;
}

qsizetype Units(QByteArrayView bytes)
{
    return Walk(bytes.data(), bytes.size(), std::numeric_limits<qsizetype>::max()).units;
}

// How one character is drawn. A fixed-pitch font gives each UTF-16 unit of
// ordinary text a column; a combining mark shares its base's columns; a
// control or format character is drawn as its code point, "<U+202E>", and
// takes the columns of that text.
enum class Kind : unsigned char
{
    Plain,
    Mark,   // a combining mark drawn on its base
    Hidden, // a combining mark past the few drawn on one base
    Special // a control or format character, drawn as a mark
};

// Combining marks drawn on one base; the rest are left out of the drawing.
constexpr int MostMarks = 4;
// No character takes more columns than this many per byte ("<U+0009>").
constexpr qsizetype MostColumnsPerByte = 8;

struct Cell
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

// The character at p; `marks` is how many combining marks its base carries
// already, or -1 when there is no base to carry them.
inline Cell ReadCell(const unsigned char *p, qsizetype n, int marks)
{
    const unsigned lead = p[0];
    if (lead < 0x80)
    {
        if (lead < 0x20 || lead == 0x7F)
            return {1, 1, SpecialWidth(lead), Kind::Special, lead};
        return {1, 1, 1, Kind::Plain, lead};
    }
    const Walked w = NextCharacter(p, n);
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

// A place in a line: the bytes, UTF-16 units and columns before it.
struct Cursor
{
    qsizetype bytes = 0;
    qsizetype units = 0;
    qsizetype columns = 0;
    int marks = -1; // marks on the character before, -1 when none can go there
};

inline void Step(Cursor &at, const Cell &cell)
{
    at.bytes += cell.bytes;
    at.units += cell.units;
    at.columns += cell.width;
    at.marks = cell.kind == Kind::Special ? -1 : cell.kind == Kind::Plain ? 0 : at.marks + 1;
}

// Steps over characters from `at` while `take(at, cell)` says so.
template <typename Take> Cursor WalkWhile(QByteArrayView bytes, Cursor at, Take take)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    while (at.bytes < n)
    {
        const Cell cell = ReadCell(p + at.bytes, n - at.bytes, at.marks);
        if (!take(at, cell))
            break;
        Step(at, cell);
    }
    return at;
}

Cursor WalkAll(QByteArrayView bytes)
{
    return WalkWhile(bytes, {}, [](const Cursor &, const Cell &) { return true; });
}

// The end of a wrapped row: the characters that fit in `columns`, at least
// one, and the marks on the last of them.
Cursor RowEnd(QByteArrayView bytes, Cursor start, qsizetype columns)
{
    return WalkWhile(bytes, start,
                     [&](const Cursor &at, const Cell &cell)
                     { return at.columns - start.columns + cell.width <= columns || at.bytes == start.bytes; });
}

Cursor RowStart(QByteArrayView bytes, qsizetype row, qsizetype columns)
{
    Cursor at;
    for (qsizetype r = 0; r < row && at.bytes < bytes.size(); ++r)
        at = RowEnd(bytes, at, columns);
    return at;
}

qsizetype RowsOf(QByteArrayView bytes, qsizetype columns)
{
    qsizetype rows = 1;
    for (Cursor at = RowEnd(bytes, {}, columns); at.bytes < bytes.size(); at = RowEnd(bytes, at, columns))
        ++rows;
    return rows;
}

// Skips the characters that end at or before column `limit`.
Cursor SkipTo(QByteArrayView bytes, qsizetype limit)
{
    return WalkWhile(bytes, {}, [&](const Cursor &at, const Cell &cell) { return at.columns + cell.width <= limit; });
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

// The runs drawn for the characters from `from` to `to`, columns counted from `origin`.
QList<LineView::Run> RunsBetween(QByteArrayView bytes, bool heading, Cursor from, Cursor to, qsizetype origin)
{
    using Run = LineView::Run;
    QList<Run> runs;
    const Run::Look look = heading ? Run::Look::Heading : Run::Look::Text;
    Run text{0, 0, look, {}};
    const auto flush = [&]
    {
        if (text.columns > 0 || !text.text.isEmpty())
            runs.append(text);
        text.text.clear();
        text.columns = 0;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    for (Cursor at = from; at.bytes < to.bytes;)
    {
        const Cell cell = ReadCell(p + at.bytes, bytes.size() - at.bytes, at.marks);
        if (cell.kind == Kind::Special)
        {
            flush();
            runs.append({at.columns - origin, cell.width, Run::Look::Mark, SpecialText(cell.code)});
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

// Contrast as the web's accessibility guidelines count it, from 1 to 21.
qreal Luminance(const QColor &c)
{
    const auto channel = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

qreal Contrast(const QColor &a, const QColor &b)
{
    const qreal la = Luminance(a);
    const qreal lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// The hue, moved towards the text colour until it reads well on the back.
QColor Readable(const QColor &hue, const QColor &back, const QColor &text)
{
    QColor color = hue;
    for (int i = 0; i < 10 && Contrast(color, back) < 7.0; ++i)
        color = Mix(color, text, 0.3);
    return Contrast(color, back) >= 4.5 ? color : text;
}

QString Rgb(const QColor &c)
{
    return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// Every byte shows: a byte-order mark is a character like any other here.
QString Decode(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}
} // namespace

LineView::LineView(Wrap wrap, qsizetype byteBound, QWidget *parent)
    : QAbstractScrollArea(parent), m_wrap(wrap), m_bound(byteBound)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(wrap == Wrap::None ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    InstallLineViewAccessibility();
    m_columns = rowColumns();
    updateScrollBars();
}

LineView::~LineView() = default;

void LineView::addLines(QByteArrayView lines)
{
    if (lines.isEmpty())
        return;
    // Kept as they came, each line with its LF.
    const qsizetype base = m_text.size();
    m_text.append(lines);
    if (!lines.endsWith('\n'))
        m_text.append('\n');
    storeAddedLines(base);
}

void LineView::storeAddedLines(qsizetype from, bool heading)
{
    if (heading)
        m_headings.push_back(lineCount());
    const char *const text = m_text.constData();
    const char *p = text + from;
    const char *const end = text + m_text.size();
    while (p < end)
    {
        const char *stop = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const qsizetype index = qsizetype(m_starts.size());
        const QByteArrayView line(p, stop - p);
        const Cursor measured = WalkAll(line);
        if (m_marks.empty() || index - m_marks.back().line >= LinesPerMark)
            m_marks.push_back({index, m_units});
        m_units += measured.units;
        m_starts.push_back(p - text);
        noteLine(index, line, measured.columns);
        p = stop + 1;
    }
    trim();
}

// Counts the rows of a line. Columns not yet counted (negative) are measured
// only for a line long enough to need it, from the most a byte can take.
void LineView::noteLine(qsizetype index, QByteArrayView bytes, qsizetype columns)
{
    const auto measured = [&] { return columns >= 0 ? columns : WalkAll(bytes).columns; };
    if (m_wrap == Wrap::None)
    {
        if (bytes.size() * MostColumnsPerByte > m_longest)
            m_longest = int(std::min<qsizetype>(INT_MAX, std::max<qsizetype>(m_longest, measured())));
        ++m_rows;
        return;
    }
    qsizetype rows = 1;
    if (bytes.size() * MostColumnsPerByte > m_columns && measured() > m_columns)
        rows = RowsOf(bytes, m_columns);
    if (rows > 1)
        m_tall.push_back({index, m_rows, rows});
    m_rows += rows;
}

void LineView::relayout()
{
    m_columns = rowColumns();
    m_tall.clear();
    m_rows = 0;
    m_longest = 0;
    for (qsizetype i = 0; i < qsizetype(m_starts.size()); ++i)
        noteLine(i, lineBytes(i), -1);
}

// Drops the oldest lines once the bound is passed: down to three quarters of
// it, so the move of what stays is paid for by a quarter of the bound's worth
// of new lines. The first line then says how many lines went in all.
void LineView::trim()
{
    if (storedBytes() <= m_bound || m_starts.size() < 2)
        return;
    const qsizetype count = qsizetype(m_starts.size());
    const qsizetype target = m_bound - m_bound / 4;
    constexpr qsizetype NoticeRoom = 64;
    const auto sizeFrom = [&](qsizetype k)
    { return m_text.size() - m_starts[size_t(k)] + (count - k) * qsizetype(sizeof(qsizetype)) + NoticeRoom; };
    // The fewest lines to drop, keeping the newest line whatever its size.
    qsizetype low = 1;
    qsizetype high = count - 1;
    while (low < high)
    {
        const qsizetype mid = low + (high - low) / 2;
        if (sizeFrom(mid) <= target)
            high = mid;
        else
            low = mid + 1;
    }
    const qsizetype cut = low;

    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const qsizetype rowsBefore = firstRowOf(cut);
    const qsizetype oldValue = bar->value();
    const qint64 unitsDropped = unitsBefore(cut);

    // The old notice, if any, is among the lines dropped.
    m_dropped += cut - (m_dropped > 0 ? 1 : 0);
    const QByteArray notice = '(' + QByteArray::number(m_dropped) + " earlier lines dropped)\n";
    const qsizetype shift = m_starts[size_t(cut)] - notice.size();
    m_text.replace(0, m_starts[size_t(cut)], notice);
    m_starts.erase(m_starts.begin(), m_starts.begin() + cut);
    for (qsizetype &start : m_starts)
        start -= shift;
    m_starts.push_front(0);
    // The marks past the cut move up; the notice is ASCII.
    const qint64 noticeUnits = notice.size() - 1;
    std::vector<UnitMark> marks{{0, 0}};
    for (const UnitMark &mark : m_marks)
        if (mark.line >= cut)
            marks.push_back({mark.line - cut + 1, mark.units - unitsDropped + noticeUnits});
    m_marks.swap(marks);
    m_units += noticeUnits - unitsDropped;
    const auto headingsKept = std::lower_bound(m_headings.begin(), m_headings.end(), cut);
    m_headings.erase(m_headings.begin(), headingsKept);
    for (qsizetype &heading : m_headings)
        heading -= cut - 1;
    for (int *end : {&m_anchor, &m_current})
        if (*end >= 0)
            *end = int(std::max<qsizetype>(0, *end - cut + 1));
    // The notice stands where told lines were; lines not yet told stay so.
    m_announced = int(std::max<qsizetype>(1, m_announced - cut + 1));

    // The lines kept keep their rows: nothing is measured again when wrapping.
    const qsizetype noticeRows =
        m_wrap == Wrap::ToWidth ? std::max<qsizetype>(1, (notice.size() - 1 + m_columns - 1) / m_columns) : 1;
    if (m_wrap == Wrap::ToWidth)
    {
        const auto kept = std::lower_bound(m_tall.begin(), m_tall.end(), cut,
                                           [](const TallLine &t, qsizetype l) { return t.line < l; });
        m_tall.erase(m_tall.begin(), kept);
        for (TallLine &tall : m_tall)
        {
            tall.line -= cut - 1;
            tall.firstRow += noticeRows - rowsBefore;
        }
        if (noticeRows > 1)
            m_tall.insert(m_tall.begin(), TallLine{0, 0, noticeRows});
        m_rows += noticeRows - rowsBefore;
    }
    else
    {
        // Only a line longer than the longest kept so far is measured.
        relayout();
    }

    updateScrollBars();
    const qsizetype kept = std::max<qsizetype>(0, oldValue - rowsBefore + noticeRows);
    bar->setValue(atEnd ? bar->maximum() : int(std::min<qsizetype>(kept, INT_MAX)));
}

void LineView::refresh()
{
    QScrollBar *bar = verticalScrollBar();
    // Follow the end only when the reader was there already.
    const bool atEnd = bar->value() >= bar->maximum();
    updateScrollBars();
    if (atEnd)
        bar->setValue(bar->maximum());
    viewport()->update();
    announceNewLines();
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
    m_text.clear();
    m_starts.clear();
    m_tall.clear();
    m_marks.clear();
    m_headings.clear();
    m_units = 0;
    m_rows = 0;
    m_longest = 0;
    m_dropped = 0;
    m_announced = 0;
    m_anchor = m_current = -1;
    updateScrollBars();
    viewport()->update();
}

qsizetype LineView::storedBytes() const
{
    return m_text.size() + qsizetype(m_starts.size() * sizeof(qsizetype));
}

qsizetype LineView::memoryUse() const
{
    return m_text.capacity() + qsizetype(m_starts.size() * sizeof(qsizetype)) +
           qsizetype(m_tall.capacity() * sizeof(TallLine)) + qsizetype(m_marks.capacity() * sizeof(UnitMark)) +
           qsizetype(m_headings.capacity() * sizeof(qsizetype));
}

void LineView::setByteBound(qsizetype bytes)
{
    m_bound = bytes;
    trim();
}

QByteArrayView LineView::lineBytes(qsizetype index) const
{
    const qsizetype start = m_starts[size_t(index)];
    const qsizetype next = size_t(index) + 1 < m_starts.size() ? m_starts[size_t(index) + 1] : m_text.size();
    return QByteArrayView(m_text.constData() + start, next - 1 - start);
}

QString LineView::line(int index) const
{
    return Decode(lineBytes(index));
}

QStringList LineView::lines() const
{
    QStringList all;
    all.reserve(lineCount());
    for (int i = 0; i < lineCount(); ++i)
        all.append(line(i));
    return all;
}

QString LineView::toPlainText() const
{
    return lines().join(QLatin1Char('\n'));
}

QString LineView::selectedText() const
{
    if (m_anchor < 0 || m_current < 0)
        return {};
    const int first = std::min(m_anchor, m_current);
    const int last = std::max(m_anchor, m_current);
    QStringList chosen;
    for (int i = first; i <= last; ++i)
        chosen.append(line(i));
    return chosen.join(QLatin1Char('\n'));
}

void LineView::selectAll()
{
    m_anchor = lineCount() > 0 ? 0 : -1;
    m_current = lineCount() - 1;
    viewport()->update();
}

qint64 LineView::unitsBefore(qsizetype line) const
{
    const auto mark = std::upper_bound(m_marks.begin(), m_marks.end(), line,
                                       [](qsizetype l, const UnitMark &m) { return l < m.line; });
    if (mark == m_marks.begin())
        return 0;
    qint64 units = std::prev(mark)->units;
    for (qsizetype i = std::prev(mark)->line; i < line; ++i)
        units += Units(lineBytes(i));
    return units;
}

qint64 LineView::characterCount() const
{
    return m_units + std::max(0, lineCount() - 1);
}

qint64 LineView::offsetOfLine(int line) const
{
    return unitsBefore(line) + line;
}

// An offset on a line's LF belongs to that line.
int LineView::lineAtOffset(qint64 offset) const
{
    if (lineCount() == 0)
        return -1;
    offset = std::max<qint64>(0, offset);
    const auto after = std::upper_bound(m_marks.begin(), m_marks.end(), offset,
                                        [](qint64 o, const UnitMark &m) { return o < m.units + m.line; });
    const UnitMark &mark = *std::prev(after);
    qint64 start = mark.units + mark.line;
    for (qsizetype i = mark.line; i + 1 < lineCount(); ++i)
    {
        start += Units(lineBytes(i));
        if (offset <= start)
            return int(i);
        ++start;
    }
    return lineCount() - 1;
}

QString LineView::textBetween(qint64 start, qint64 end) const
{
    start = std::clamp<qint64>(start, 0, characterCount());
    end = std::clamp<qint64>(end, start, characterCount());
    if (start == end)
        return {};
    const int first = lineAtOffset(start);
    const int last = lineAtOffset(end);
    QString text;
    for (int i = first; i <= last; ++i)
    {
        if (i > first)
            text += QLatin1Char('\n');
        text += line(i);
    }
    const qint64 from = start - offsetOfLine(first);
    return text.mid(qsizetype(from), qsizetype(end - start));
}

bool LineView::selectionRange(qint64 *start, qint64 *end) const
{
    if (m_anchor < 0 || m_current < 0)
        return false;
    const int last = std::max(m_anchor, m_current);
    *start = offsetOfLine(std::min(m_anchor, m_current));
    *end = offsetOfLine(last) + Units(lineBytes(last));
    return true;
}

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
    const qsizetype target = qsizetype(offset - offsetOfLine(index));
    const QByteArrayView bytes = lineBytes(index);
    // The row that holds the character; the LF stands just past the last row.
    Cursor rowStart;
    qsizetype sub = 0;
    if (m_wrap == Wrap::ToWidth)
        for (Cursor end = RowEnd(bytes, rowStart, m_columns); end.units <= target && end.bytes < bytes.size();
             end = RowEnd(bytes, rowStart, m_columns))
        {
            rowStart = end;
            ++sub;
        }
    const Cursor at =
        WalkWhile(bytes, rowStart, [&](const Cursor &a, const Cell &cell) { return a.units + cell.units <= target; });
    qsizetype cell = at.columns - (m_wrap == Wrap::ToWidth ? rowStart.columns : 0);
    int width = 1;
    if (at.bytes < bytes.size())
    {
        const Cell c = ReadCell(reinterpret_cast<const unsigned char *>(bytes.data()) + at.bytes,
                                bytes.size() - at.bytes, at.marks);
        // Each unit of a surrogate pair has a column; a mark is as wide as its text.
        cell += c.kind == Kind::Plain ? target - at.units : 0;
        width = c.kind == Kind::Special ? c.width : 1;
    }
    const qsizetype row = firstRowOf(index) + sub - verticalScrollBar()->value();
    if (row < 0 || row > visibleRows())
        return {};
    const qreal advance = columnWidth();
    const qreal x = Margin - horizontalScrollBar()->value() + cell * advance;
    return QRect(int(x), Margin + int(row) * lineHeight(), int(std::ceil(width * advance)), lineHeight());
}

qint64 LineView::offsetAt(const QPoint &point) const
{
    const qsizetype row = verticalScrollBar()->value() + (point.y() - Margin) / lineHeight();
    if (point.y() < Margin || row >= m_rows)
        return -1;
    const RowPlace place = placeOfRow(row);
    const qsizetype column =
        std::max<qsizetype>(0, qsizetype((point.x() - Margin + horizontalScrollBar()->value()) / columnWidth()));
    const QByteArrayView bytes = lineBytes(place.line);
    const bool wrap = m_wrap == Wrap::ToWidth;
    const Cursor rowStart = wrap ? RowStart(bytes, place.row, m_columns) : Cursor{};
    const Cursor rowEnd = wrap ? RowEnd(bytes, rowStart, m_columns) : WalkAll(bytes);
    const qsizetype wanted = rowStart.columns + column;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    Cursor at = rowStart;
    Cursor last = rowStart; // the last character that starts a column
    while (at.bytes < rowEnd.bytes)
    {
        const Cell cell = ReadCell(p + at.bytes, bytes.size() - at.bytes, at.marks);
        if (at.columns + cell.width > wanted && cell.width > 0)
            return offsetOfLine(int(place.line)) + at.units + (cell.kind == Kind::Plain ? wanted - at.columns : 0);
        if (cell.width > 0)
            last = at;
        Step(at, cell);
    }
    // Past the end of the line: its LF; past a wrapped row: its last character.
    const bool lineEnd = rowEnd.bytes >= bytes.size();
    return offsetOfLine(int(place.line)) + (lineEnd ? rowEnd.units : last.units);
}

void LineView::scrollToLine(int line)
{
    if (line < 0 || line >= lineCount())
        return;
    const qsizetype row = firstRowOf(line);
    QScrollBar *bar = verticalScrollBar();
    if (row < bar->value() || row >= bar->value() + visibleRows())
        bar->setValue(int(std::min<qsizetype>(row, INT_MAX)));
}

int LineView::rowCount() const
{
    return int(std::min<qsizetype>(m_rows, INT_MAX));
}

QString LineView::rowText(int row) const
{
    const RowPlace place = placeOfRow(row);
    if (row < 0 || place.line >= lineCount())
        return {};
    const QByteArrayView bytes = lineBytes(place.line);
    if (m_wrap == Wrap::None)
        return Decode(bytes);
    const Cursor start = RowStart(bytes, place.row, m_columns);
    const Cursor end = RowEnd(bytes, start, m_columns);
    return Decode(bytes.sliced(start.bytes, end.bytes - start.bytes));
}

QList<LineView::Run> LineView::rowRuns(int row) const
{
    const RowPlace place = placeOfRow(row);
    if (row < 0 || place.line >= lineCount())
        return {};
    const QByteArrayView bytes = lineBytes(place.line);
    const bool heading = isHeading(int(place.line));
    if (m_wrap == Wrap::None)
        return RunsBetween(bytes, heading, {}, WalkAll(bytes), 0);
    const Cursor start = RowStart(bytes, place.row, m_columns);
    return RunsBetween(bytes, heading, start, RowEnd(bytes, start, m_columns), start.columns);
}

bool LineView::isHeading(int line) const
{
    return std::binary_search(m_headings.begin(), m_headings.end(), qsizetype(line));
}

LineView::Colors LineView::colors() const
{
    const QPalette &p = palette();
    const QColor base = p.color(QPalette::Base);
    const QColor text = p.color(QPalette::Text);
    // Headings in the selection's hue, marks in magenta, each on a light band of it.
    const QColor headingHue = p.color(QPalette::Highlight);
    const QColor markHue(200, 0, 130);
    Colors c;
    c.headingBack = Mix(base, headingHue, 0.18);
    c.headingText = Readable(headingHue, c.headingBack, text);
    c.markBack = Mix(base, markHue, 0.12);
    c.markText = Readable(markHue, c.markBack, text);
    return c;
}

QFont LineView::headingFont() const
{
    QFont bold = font();
    bold.setBold(true);
    // A bold face can be wider: keep every column where the regular font has it.
    const qreal extra = QFontMetricsF(bold).horizontalAdvance(QLatin1Char('M')) - columnWidth();
    if (extra != 0)
        bold.setLetterSpacing(QFont::AbsoluteSpacing, -extra);
    return bold;
}

QString LineView::attributesAt(qint64 offset, qint64 *start, qint64 *end) const
{
    *start = *end = offset;
    const int index = lineAtOffset(offset);
    if (index < 0 || offset < 0 || offset > characterCount())
        return {};
    const qint64 lineStart = offsetOfLine(index);
    const qsizetype target = qsizetype(offset - lineStart);
    const QByteArrayView bytes = lineBytes(index);
    const bool heading = isHeading(index);
    const Colors c = colors();
    // Numeric weights: the AT-SPI bridge passes them on as "weight" and drops "bold".
    const QString weight = heading ? QStringLiteral("font-weight:700;") : QStringLiteral("font-weight:400;");
    const QString plain =
        weight + (heading ? QStringLiteral("color:%1;background-color:%2").arg(Rgb(c.headingText), Rgb(c.headingBack))
                          : QStringLiteral("color:%1;background-color:%2")
                                .arg(Rgb(palette().color(QPalette::Text)), Rgb(palette().color(QPalette::Base))));
    // Runs of one look: text, marks for control and format characters, and
    // combining marks left out of the drawing.
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype units = Units(bytes);
    if (target >= units)
    {
        // The LF after the line.
        *end = std::min<qint64>(offset + 1, characterCount());
        return plain;
    }
    const auto lookOf = [](Kind k) { return k == Kind::Mark ? Kind::Plain : k; };
    Kind runLook = Kind::Plain;
    qsizetype runStart = 0;
    bool found = false;
    Cursor at;
    while (at.bytes < bytes.size())
    {
        const Cell cell = ReadCell(p + at.bytes, bytes.size() - at.bytes, at.marks);
        if (at.bytes == 0 || lookOf(cell.kind) != runLook)
        {
            if (found)
                break;
            runLook = lookOf(cell.kind);
            runStart = at.units;
        }
        Step(at, cell);
        found = at.units > target;
    }
    *start = lineStart + runStart;
    *end = lineStart + at.units;
    switch (runLook)
    {
    case Kind::Special:
        return weight + QStringLiteral("color:%1;background-color:%2").arg(Rgb(c.markText), Rgb(c.markBack));
    case Kind::Hidden:
        return plain + QStringLiteral(";invisible:true");
    default:
        return plain;
    }
}

qsizetype LineView::rowsOf(qsizetype line) const
{
    const auto tall =
        std::lower_bound(m_tall.begin(), m_tall.end(), line, [](const TallLine &t, qsizetype l) { return t.line < l; });
    return tall != m_tall.end() && tall->line == line ? tall->rows : 1;
}

qsizetype LineView::firstRowOf(qsizetype line) const
{
    const auto tall =
        std::lower_bound(m_tall.begin(), m_tall.end(), line, [](const TallLine &t, qsizetype l) { return t.line < l; });
    // The rows that tall lines add beyond one each, before this line.
    const qsizetype extra = tall != m_tall.end() ? tall->firstRow - tall->line : m_rows - lineCount();
    return line + extra;
}

LineView::RowPlace LineView::placeOfRow(qsizetype row) const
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
    return int(std::clamp<qsizetype>(placeOfRow(row).line, 0, std::max(0, lineCount() - 1)));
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
    const int width = int(std::min<qreal>(INT_MAX / 2, std::ceil(m_longest * columnWidth()))) + 2 * Margin;
    h->setRange(0, std::max(0, width - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(fontMetrics().horizontalAdvance(QLatin1Char('M')));
}

void LineView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const QFont regular = font();
    const QFont bold = headingFont();
    const Colors colours = colors();
    const int height = lineHeight();
    const int ascent = fontMetrics().ascent();
    const qreal advance = columnWidth();
    const int width = viewport()->width();
    const bool wrap = m_wrap == Wrap::ToWidth;
    const int selFirst = std::min(m_anchor, m_current);
    const int selLast = std::max(m_anchor, m_current);
    // Only the columns in view are laid out, however long a line is (one read
    // can make a line of 262144 characters): a row of the width when
    // wrapping, else the columns scrolled to, from one mark's width before the first.
    const int scrolled = wrap ? 0 : horizontalScrollBar()->value();
    const qsizetype firstColumn = wrap ? 0 : std::max(qsizetype(0), qsizetype(scrolled / advance) - 10);
    const qsizetype columns = wrap ? m_columns : qsizetype(width / advance) + 12;

    RowPlace place = placeOfRow(verticalScrollBar()->value());
    qsizetype rows = place.line < lineCount() ? rowsOf(place.line) : 1;
    Cursor next{-1}; // where the row after a wrapped one starts
    for (int y = Margin, n = 0; n <= visibleRows() && place.line < lineCount(); ++n, y += height)
    {
        const QByteArrayView bytes = lineBytes(place.line);
        const bool heading = isHeading(int(place.line));
        Cursor start = next;
        if (start.bytes < 0)
            start = wrap ? RowStart(bytes, place.row, columns) : SkipTo(bytes, firstColumn);
        const Cursor end = wrap ? RowEnd(bytes, start, columns)
                                : WalkWhile(bytes, start,
                                            [&](const Cursor &at, const Cell &cell)
                                            { return at.columns < firstColumn + columns || cell.width == 0; });
        const QList<Run> runs = RunsBetween(bytes, heading, start, end, wrap ? start.columns : 0);

        const QRect band(0, y, width, height);
        const bool selected = m_anchor >= 0 && place.line >= selFirst && place.line <= selLast;
        if (selected)
            painter.fillRect(band, palette().highlight());
        else if (heading)
            painter.fillRect(band, colours.headingBack);
        // Nothing drawn for a row reaches another row.
        painter.setClipRect(band);
        for (const Run &run : runs)
        {
            const qreal x = Margin - scrolled + run.column * advance;
            m_painted += run.text.size();
            if (run.look == Run::Look::Mark)
            {
                const QRectF box(x + 0.5, y + 0.5, run.columns * advance - 1, height - 1);
                painter.fillRect(box, colours.markBack);
                painter.setPen(colours.markText);
                painter.drawRect(box);
                painter.setFont(regular);
                painter.drawText(QPointF(x, y + ascent), run.text);
                continue;
            }
            const QColor text = selected  ? palette().color(QPalette::HighlightedText)
                                : heading ? colours.headingText
                                          : palette().color(QPalette::Text);
            painter.setPen(text);
            painter.setFont(heading ? bold : regular);
            // A heading's address reads left to right whatever its characters.
            painter.drawText(QPointF(x, y + ascent), heading ? QChar(0x202D) + run.text + QChar(0x202C) : run.text);
        }
        painter.setClipping(false);

        if (place.row + 1 < rows)
        {
            ++place.row;
            next = end;
        }
        else
        {
            place = {place.line + 1, 0};
            rows = place.line < lineCount() ? rowsOf(place.line) : 1;
            next = Cursor{-1};
        }
    }
}

void LineView::resizeEvent(QResizeEvent *event)
{
    QScrollBar *bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const qsizetype top = placeOfRow(bar->value()).line;
    QAbstractScrollArea::resizeEvent(event);
    if (m_wrap == Wrap::ToWidth && rowColumns() != m_columns)
        relayout();
    updateScrollBars();
    // Keep the line at the top in view when the rows change.
    bar->setValue(atEnd ? bar->maximum() : int(std::min<qsizetype>(firstRowOf(top), INT_MAX)));
}

void LineView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange)
    {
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
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return QAbstractScrollArea::mouseMoveEvent(event);
    m_current = lineAt(int(event->position().y()));
    viewport()->update();
}
