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

// From `from`, the characters that start before column `limit`.
Walked WalkOn(QByteArrayView bytes, Walked from, qsizetype limit)
{
    const Walked more = Walk(bytes.data() + from.bytes, bytes.size() - from.bytes, limit - from.units);
    return {from.bytes + more.bytes, from.units + more.units};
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

void LineView::storeAddedLines(qsizetype from)
{
    const char *const text = m_text.constData();
    const char *p = text + from;
    const char *const end = text + m_text.size();
    while (p < end)
    {
        const char *stop = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const qsizetype index = qsizetype(m_starts.size());
        const QByteArrayView line(p, stop - p);
        const qsizetype units = Units(line);
        if (m_marks.empty() || index - m_marks.back().line >= LinesPerMark)
            m_marks.push_back({index, m_units});
        m_units += units;
        m_starts.push_back(p - text);
        noteLine(index, line, units);
        p = stop + 1;
    }
    trim();
}

// Counts the rows of a line. Units not yet counted (negative) are measured only
// for a line long enough to need it: a line has no more UTF-16 units than bytes.
void LineView::noteLine(qsizetype index, QByteArrayView bytes, qsizetype units)
{
    const auto measured = [&] { return units >= 0 ? units : Units(bytes); };
    if (m_wrap == Wrap::None)
    {
        if (bytes.size() > m_longest)
            m_longest = int(std::min<qsizetype>(INT_MAX, std::max<qsizetype>(m_longest, measured())));
        ++m_rows;
        return;
    }
    qsizetype rows = 1;
    if (bytes.size() > m_columns)
        rows = std::max<qsizetype>(1, (measured() + m_columns - 1) / m_columns);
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
           qsizetype(m_tall.capacity() * sizeof(TallLine)) + qsizetype(m_marks.capacity() * sizeof(UnitMark));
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
    const qsizetype column = qsizetype(offset - offsetOfLine(index));
    const bool wrap = m_wrap == Wrap::ToWidth;
    qsizetype sub = wrap ? column / m_columns : 0;
    qsizetype cell = wrap ? column % m_columns : column;
    // The LF of a line that fills its last row stands just past that row.
    if (sub > 0 && sub >= rowsOf(index))
    {
        --sub;
        cell = m_columns;
    }
    const qsizetype row = firstRowOf(index) + sub - verticalScrollBar()->value();
    if (row < 0 || row > visibleRows())
        return {};
    const qreal advance = columnWidth();
    const qreal x = Margin - horizontalScrollBar()->value() + cell * advance;
    return QRect(int(x), Margin + int(row) * lineHeight(), int(std::ceil(advance)), lineHeight());
}

qint64 LineView::offsetAt(const QPoint &point) const
{
    const qsizetype row = verticalScrollBar()->value() + (point.y() - Margin) / lineHeight();
    if (point.y() < Margin || row >= m_rows)
        return -1;
    const RowPlace place = placeOfRow(row);
    const qsizetype column = qsizetype((point.x() - Margin + horizontalScrollBar()->value()) / columnWidth());
    const bool wrap = m_wrap == Wrap::ToWidth;
    const qsizetype wanted = std::max<qsizetype>(0, (wrap ? place.row * m_columns : 0) +
                                                        std::min<qsizetype>(column, wrap ? m_columns - 1 : column));
    const QByteArrayView bytes = lineBytes(place.line);
    const Walked at = Walk(bytes.data(), bytes.size(), wanted + 1);
    // Past the end of the line: its LF.
    return offsetOfLine(int(place.line)) + std::min<qint64>(wanted, at.units);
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
    const Walked start = WalkOn(bytes, {}, place.row * m_columns);
    const Walked end = WalkOn(bytes, start, (place.row + 1) * m_columns);
    return Decode(bytes.sliced(start.bytes, end.bytes - start.bytes));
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
    painter.setFont(font());
    const int height = lineHeight();
    const int ascent = fontMetrics().ascent();
    const qreal advance = columnWidth();
    const bool wrap = m_wrap == Wrap::ToWidth;
    const int selFirst = std::min(m_anchor, m_current);
    const int selLast = std::max(m_anchor, m_current);
    // Only the columns in view are laid out, however long a line is (one read
    // can make a line of 262144 characters): a row of the width when
    // wrapping, else the columns scrolled to, from one before the first.
    const int scrolled = wrap ? 0 : horizontalScrollBar()->value();
    const qsizetype firstColumn = wrap ? 0 : std::max(qsizetype(0), qsizetype(scrolled / advance) - 1);
    const qsizetype columns = wrap ? m_columns : qsizetype(viewport()->width() / advance) + 3;

    RowPlace place = placeOfRow(verticalScrollBar()->value());
    qsizetype rows = place.line < lineCount() ? rowsOf(place.line) : 1;
    Walked next{-1, 0}; // where the row after a wrapped one starts
    for (int y = Margin, n = 0; n <= visibleRows() && place.line < lineCount(); ++n, y += height)
    {
        const QByteArrayView bytes = lineBytes(place.line);
        const Walked start = next.bytes >= 0 ? next : WalkOn(bytes, {}, wrap ? place.row * columns : firstColumn);
        const Walked end = WalkOn(bytes, start, wrap ? (place.row + 1) * columns : start.units + columns);
        const QString shown = Decode(bytes.sliced(start.bytes, end.bytes - start.bytes));
        m_painted += shown.size();

        const bool selected = m_anchor >= 0 && place.line >= selFirst && place.line <= selLast;
        if (selected)
            painter.fillRect(QRect(0, y, viewport()->width(), height), palette().highlight());
        painter.setPen(selected ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::Text));
        painter.drawText(QPointF(Margin - scrolled + start.units * advance, y + ascent), shown);

        if (place.row + 1 < rows)
        {
            ++place.row;
            next = end;
        }
        else
        {
            place = {place.line + 1, 0};
            rows = place.line < lineCount() ? rowsOf(place.line) : 1;
            next = {-1, 0};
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
