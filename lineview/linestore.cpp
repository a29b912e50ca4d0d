#include "linestore.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

namespace
{
constexpr qsizetype LinesPerMark = 64;
// What a screen reader reads before a heading, and before another line that
// would sound like one: no other line begins, read aloud, with the word "heading".
constexpr QStringView HeadingPrefix = u"Heading: ";
constexpr QStringView MessagePrefix = u"Message: ";

constexpr quint64 Ones = 0x0101010101010101u;
constexpr quint64 High = 0x8080808080808080u;

quint64 WordAt(const unsigned char *p)
{
    quint64 w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Of eight ASCII bytes, those below 0x20 or at 0x7F; no sum carries into
// the next byte, as every byte is below 0x80.
quint64 Unprintable(quint64 w)
{
    return (~(w + 0x60 * Ones) | (w + Ones)) & High;
}

// Whether every byte is printable ASCII, from 0x20 to 0x7E: eight bytes at a
// time, the last eight read again from the end. A byte from 0x80 up fails
// through its own high bit, whatever carries the sums beside it make.
bool IsPrintableAscii(const char *text, qsizetype n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    if (n < 8)
    {
        for (qsizetype at = 0; at < n; ++at)
            if (p[at] < 0x20 || p[at] >= 0x7F)
                return false;
        return true;
    }
    const auto printable = [](quint64 w) { return ((w & High) | Unprintable(w)) == 0; };
    for (qsizetype at = 0; at + 8 < n; at += 8)
        if (!printable(WordAt(p + at)))
            return false;
    return printable(WordAt(p + n - 8));
}

// Hands `visit` the characters `c` reads as, its compatibility decomposition
// in full, so a full-width, styled or accented letter is its plain letter
// (and marks); returns the first answer `visit` gives.
template <typename Visit> std::optional<bool> Unfold(char32_t c, const Visit &visit)
{
    if (QChar::decompositionTag(c) == QChar::NoDecomposition)
        return visit(c);
    for (const char32_t part : QChar::decomposition(c).toUcs4())
        if (const std::optional<bool> done = Unfold(part, visit))
            return done;
    return std::nullopt;
}
} // namespace

LineStore::LineStore(qsizetype byteBound) : m_bound(byteBound) {}

// Notes one line that starts at byte `start`, its characters counted already.
inline void LineStore::noteLine(qsizetype start, QByteArrayView bytes, LineScan line, bool heading)
{
    const qsizetype index = m_lineCount;
    if (m_marks.empty() || index - m_marks.back().line >= LinesPerMark)
        m_marks.push_back({index, m_units});
    qsizetype prefix = 0;
    if (heading)
    {
        m_headings.push_back(index);
        prefix = HeadingPrefix.size();
    }
    else if (soundsLikeHeading(bytes))
    {
        m_escaped.push_back(index);
        prefix = MessagePrefix.size();
    }
    m_units += line.units + prefix;
    if (!line.printableAscii)
        m_printableFrom = index + 1;
    m_starts.push_back(start);
    ++m_lineCount;
}

// Room for `bytes` more after the lines. The buffer grows as a QByteArray
// grows, by a share of what it holds, and the whole of its capacity is room.
inline char *LineStore::roomFor(qsizetype bytes)
{
    if (m_text.size() - m_end < bytes)
    {
        m_text.resize(m_end + bytes);
        m_text.resize(m_text.capacity());
    }
    return m_text.data() + m_end;
}

qsizetype LineStore::addLines(QByteArrayView lines)
{
    if (lines.isEmpty())
        return 0;
    const qsizetype base = m_end;
    const bool ended = lines.endsWith('\n');
    char *const out = roomFor(lines.size() + 1);
    std::memcpy(out, lines.data(), size_t(lines.size()));
    if (!ended)
        out[lines.size()] = '\n';
    m_end += lines.size() + (ended ? 0 : 1);
    return storeFrom(base, false);
}

qsizetype LineStore::addLine(std::initializer_list<QByteArrayView> parts)
{
    qsizetype size = 0;
    for (const QByteArrayView part : parts)
        size += part.size();
    const qsizetype base = m_end;
    char *const first = roomFor(size + 1);
    char *out = first;
    for (const QByteArrayView part : parts)
    {
        std::memcpy(out, part.data(), size_t(part.size()));
        out += part.size();
    }
    *out = '\n';
    m_end += size + 1;
    // A line of printable ASCII holds no line feed, and its characters are its
    // bytes: it is noted as it is, without the scan that finds and counts them.
    if (IsPrintableAscii(first, size))
        noteLine(base, QByteArrayView(first, size), LineScan{size, true}, false);
    else
        note(base, false);
    return keepBound();
}

qsizetype LineStore::addText(QByteArrayView text, bool heading)
{
    note(appendBroken(text), heading);
    return trim();
}

qsizetype LineStore::addText(QByteArrayView heading, QByteArrayView text)
{
    note(appendBroken(heading), true);
    note(appendBroken(text), false);
    return trim();
}

// Appends a text with every break made the LF that ends a line, and an LF
// last; returns where it starts.
qsizetype LineStore::appendBroken(QByteArrayView text)
{
    const qsizetype base = m_end;
    // Every break becomes the one LF that ends a stored line.
    char *const first = roomFor(text.size() + 1);
    char *out = first;
    const char *in = text.data();
    const char *const end = in + text.size();
    for (; in < end; ++in)
    {
        if (*in != '\r')
            *out++ = *in;
        else if (in + 1 == end || in[1] != '\n')
            *out++ = '\n';
    }
    if (out == first || out[-1] != '\n')
        *out++ = '\n';
    m_end += out - first;
    return base;
}

qsizetype LineStore::storeFrom(qsizetype from, bool heading)
{
    note(from, heading);
    return keepBound();
}

// Notes the lines from byte `from` to the end, each ended by LF.
void LineStore::note(qsizetype from, bool heading)
{
    const char *const text = m_text.constData();
    const char *p = text + from;
    const char *const end = text + m_end;
    for (bool first = true; p < end; first = false)
    {
        const char *stop = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const QByteArrayView bytes(p, stop - p);
        noteLine(p - text, bytes, scan(bytes), heading && first);
        p = stop + 1;
    }
}

// Drops the oldest lines once the bound is passed: down to three quarters of
// it, so the move of what stays is paid for by a quarter of the bound's worth
// of new lines. The first line then says how many lines went in all.
qsizetype LineStore::trim()
{
    if (storedBytes() <= m_bound || m_lineCount < 2)
        return 0;
    const qsizetype count = m_lineCount;
    const qsizetype target = m_bound - m_bound / 4;
    constexpr qsizetype NoticeRoom = 64;
    const auto sizeFrom = [&](qsizetype k)
    { return m_end - m_starts[size_t(k)] + (count - k) * qsizetype(sizeof(qsizetype)) + NoticeRoom; };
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
    const qint64 unitsDropped = unitsBefore(cut);

    // The old notice, if any, is among the lines dropped.
    m_dropped += cut - (m_dropped > 0 ? 1 : 0);
    const QByteArray notice = '(' + QByteArray::number(m_dropped) + " earlier lines dropped)\n";
    const qsizetype from = m_starts[size_t(cut)];
    const qsizetype shift = from - notice.size();
    // The lines kept move to just after the notice, at the buffer's start.
    if (shift < 0)
        roomFor(-shift);
    char *const text = m_text.data();
    std::memmove(text + notice.size(), text + from, size_t(m_end - from));
    std::memcpy(text, notice.constData(), size_t(notice.size()));
    m_end -= shift;
    m_starts.erase(m_starts.begin(), m_starts.begin() + cut);
    for (qsizetype &start : m_starts)
        start -= shift;
    m_starts.push_front(0);
    m_lineCount = qsizetype(m_starts.size());
    // The marks past the cut move up; the notice is ASCII.
    const qint64 noticeUnits = notice.size() - 1;
    std::vector<UnitMark> marks{{0, 0}};
    for (const UnitMark &mark : m_marks)
        if (mark.line >= cut)
            marks.push_back({mark.line - cut + 1, mark.units - unitsDropped + noticeUnits});
    m_marks.swap(marks);
    m_units += noticeUnits - unitsDropped;
    // The notice is printable ASCII, and the lines kept moved up.
    m_printableFrom = m_printableFrom <= cut ? 0 : m_printableFrom - cut + 1;
    const auto headingsKept = std::lower_bound(m_headings.begin(), m_headings.end(), cut);
    m_headings.erase(m_headings.begin(), headingsKept);
    for (qsizetype &heading : m_headings)
        heading -= cut - 1;
    m_escaped.erase(m_escaped.begin(), std::lower_bound(m_escaped.begin(), m_escaped.end(), cut));
    for (qsizetype &escaped : m_escaped)
        escaped -= cut - 1;
    return cut;
}

qsizetype LineStore::setByteBound(qsizetype bytes)
{
    m_bound = bytes;
    return trim();
}

void LineStore::clear()
{
    m_text.clear();
    m_end = 0;
    m_starts.clear();
    m_lineCount = 0;
    m_marks.clear();
    m_headings.clear();
    m_escaped.clear();
    m_units = 0;
    m_dropped = 0;
    m_printableFrom = 0;
}

qsizetype LineStore::memoryUse() const
{
    return m_text.capacity() + m_lineCount * qsizetype(sizeof(qsizetype)) +
           qsizetype(m_marks.capacity() * sizeof(UnitMark)) +
           qsizetype((m_headings.capacity() + m_escaped.capacity()) * sizeof(qsizetype));
}

QByteArrayView LineStore::lineBytes(qsizetype index) const
{
    const qsizetype start = m_starts[size_t(index)];
    const qsizetype next = index + 1 < m_lineCount ? m_starts[size_t(index) + 1] : m_end;
    return QByteArrayView(m_text.constData() + start, next - 1 - start);
}

QStringList LineStore::lines() const
{
    QStringList all;
    all.reserve(lineCount());
    for (int i = 0; i < lineCount(); ++i)
        all.append(line(i));
    return all;
}

QString LineStore::toPlainText() const
{
    return lines().join(QLatin1Char('\n'));
}

bool LineStore::isHeading(int line) const
{
    return std::binary_search(m_headings.begin(), m_headings.end(), qsizetype(line));
}

bool LineStore::isEscaped(qsizetype line) const
{
    return std::binary_search(m_escaped.begin(), m_escaped.end(), line);
}

QStringView LineStore::readerPrefix(int line) const
{
    if (isHeading(line))
        return HeadingPrefix;
    if (isEscaped(line))
        return MessagePrefix;
    return {};
}

QString LineStore::readerLine(int index) const
{
    const QStringView prefix = readerPrefix(index);
    return prefix.isEmpty() ? line(index) : prefix.toString() + line(index);
}

qint64 LineStore::unitsBefore(qsizetype line) const
{
    const auto mark = std::upper_bound(m_marks.begin(), m_marks.end(), line,
                                       [](qsizetype l, const UnitMark &m) { return l < m.line; });
    if (mark == m_marks.begin())
        return 0;
    qint64 count = std::prev(mark)->units;
    for (qsizetype i = std::prev(mark)->line; i < line; ++i)
        count += prefixUnits(i) + units(lineBytes(i));
    return count;
}

qint64 LineStore::characterCount() const
{
    return m_units + std::max(0, lineCount() - 1);
}

qint64 LineStore::offsetOfLine(int line) const
{
    return unitsBefore(line) + line;
}

int LineStore::lineAtOffset(qint64 offset) const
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
        start += prefixUnits(i) + units(lineBytes(i));
        if (offset <= start)
            return int(i);
        ++start;
    }
    return lineCount() - 1;
}

QString LineStore::textBetween(qint64 start, qint64 end) const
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
        text += readerLine(i);
    }
    const qint64 from = start - offsetOfLine(first);
    return text.mid(qsizetype(from), qsizetype(end - start));
}

QString LineStore::charactersBetween(qint64 start, qint64 end) const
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
        // An end within a prefix stands before the line's first character.
        const QString characters = line(i);
        const qint64 at = textOffsetOfLine(i);
        const qsizetype from = i == first ? qsizetype(std::clamp<qint64>(start - at, 0, characters.size())) : 0;
        const qsizetype to =
            i == last ? qsizetype(std::clamp<qint64>(end - at, 0, characters.size())) : characters.size();
        text += QStringView(characters).mid(from, to - from);
    }
    return text;
}

bool LineStore::spellsHeading(QByteArrayView bytes)
{
    static constexpr char Word[] = "heading";
    constexpr qsizetype WordLength = sizeof Word - 1;
    qsizetype matched = 0;
    // True once the word is complete, false at the first letter or digit
    // that does not go on with it; anything else is passed over.
    const auto next = [&](char32_t c) -> std::optional<bool>
    {
        // Every logged line passes here: ASCII, by far the most common, is
        // told and folded by its own rules, without the Unicode tables.
        if (c < 0x80)
        {
            const char32_t lower = c | 0x20;
            const bool letter = lower >= 'a' && lower <= 'z';
            if (!letter && !(c >= '0' && c <= '9'))
                return std::nullopt;
            if ((letter ? lower : c) != char32_t(Word[matched]))
                return false;
        }
        else
        {
            if (!QChar::isLetterOrNumber(c))
                return std::nullopt;
            if (QChar::toCaseFolded(c) != char32_t(Word[matched]))
                return false;
        }
        if (++matched == WordLength)
            return true;
        return std::nullopt;
    };
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    for (qsizetype at = 0; at < n;)
    {
        if (p[at] < 0x80)
        {
            if (const std::optional<bool> done = next(p[at++]))
                return *done;
            continue;
        }
        // A malformed byte is one U+FFFD, as decode() makes it.
        const Utf8Step step = NextUtf8Character(p + at, n - at);
        char32_t c = 0xFFFD;
        if (step.bytes > 1)
        {
            c = p[at] & (0x7Fu >> step.bytes);
            for (qsizetype k = 1; k < step.bytes; ++k)
                c = (c << 6) | (p[at + k] & 0x3Fu);
        }
        at += step.bytes;
        if (const std::optional<bool> done = Unfold(c, next))
            return *done;
    }
    return false;
}

QString LineStore::decode(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

qsizetype LineStore::units(QByteArrayView bytes)
{
    return scan(bytes).units;
}

LineStore::LineScan LineStore::scan(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    const auto word = [p](qsizetype at) { return WordAt(p + at); };
    LineScan line;
    qsizetype at = 0;
    while (at < n)
    {
        // Eight ASCII bytes at a time: most lines are ASCII through and through.
        if (n - at >= 8)
        {
            const quint64 w = word(at);
            if ((w & High) == 0)
            {
                if (Unprintable(w))
                    line.printableAscii = false;
                at += 8;
                line.units += 8;
                continue;
            }
        }
        else if (n >= 8 && (word(n - 8) & High) == 0)
        {
            // The last eight bytes, read again from the end, hold the rest: all ASCII.
            if (Unprintable(word(n - 8)))
                line.printableAscii = false;
            line.units += n - at;
            break;
        }
        if (p[at] < 0x80)
        {
            if (p[at] < 0x20 || p[at] == 0x7F)
                line.printableAscii = false;
            ++at;
            ++line.units;
            continue;
        }
        line.printableAscii = false;
        const Utf8Step c = NextUtf8Character(p + at, n - at);
        at += c.bytes;
        line.units += c.units;
    }
    return line;
}

qsizetype LineStore::longestLineBytes(qsizetype from, qsizetype to) const
{
    qsizetype longest = 0;
    if (from >= to)
        return 0;
    auto start = m_starts.begin() + from;
    const auto last = m_starts.begin() + to;
    for (auto next = start + 1; next != last; start = next++)
        longest = std::max(longest, *next - *start - 1);
    const qsizetype end = last == m_starts.end() ? m_end : *last;
    return std::max(longest, end - *start - 1);
}
