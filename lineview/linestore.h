#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <deque>
#include <initializer_list>
#include <vector>

// The text a line view shows, kept without any widget: UTF-8 lines in one
// buffer, each ended by LF, where each line starts, and which lines were added
// as headings. Past a bound on the bytes held, the oldest lines are dropped in
// large chunks and a first line says how many went.
//
// Assistive technology reads the lines as one text of UTF-16 characters
// joined by LF, each line after its reader prefix: "Heading: " before a
// heading, "Message: " before any other line that would sound as if it began
// with the word "heading", nothing before the rest. So a screen reader that
// reads a line by its text, as Orca does line by line, says "Heading" first
// for a heading and for no other line. Offsets count the prefixes; they are
// found from marks every few lines, so reading near the end costs no more
// than reading near the start. The lines themselves, and copies, hold only
// the stored characters. Qt Core only.
class LineStore
{
public:
    explicit LineStore(qsizetype byteBound);

    // Each adds lines and returns how many of the oldest lines went to stay
    // within the bound (a notice line then stands first in their place), or 0.
    // UTF-8 lines, each ended by LF (a missing last one is supplied), kept as they came.
    qsizetype addLines(QByteArrayView lines);
    // One line from its parts, joined as they are; a line feed in a part ends a line there.
    qsizetype addLine(std::initializer_list<QByteArrayView> parts);
    // A text broken at CR, LF or CR LF: an empty text is one empty line, and a
    // break at the very end adds no empty last line. A heading marks the first.
    qsizetype addText(QByteArrayView text, bool heading = false);
    // A heading's text and then a text under it, each broken so, as one
    // addition: the bound is kept once, after both.
    qsizetype addText(QByteArrayView heading, QByteArrayView text);
    qsizetype setByteBound(qsizetype bytes);
    void clear();

    qsizetype byteBound() const { return m_bound; }
    // What the bound counts: each line's bytes, its line feed and its start.
    qsizetype storedBytes() const { return m_end + m_lineCount * qsizetype(sizeof(qsizetype)); }
    // Everything the lines occupy, spare capacity included.
    qsizetype memoryUse() const;
    // Lines dropped from the start to stay within the bound.
    qint64 droppedLines() const { return m_dropped; }

    int lineCount() const { return int(m_lineCount); }
    // A line's bytes, without its LF.
    QByteArrayView lineBytes(qsizetype index) const;
    QString line(int index) const { return decode(lineBytes(index)); }
    QStringList lines() const;
    // Every line, joined by line feeds.
    QString toPlainText() const;
    bool isHeading(int line) const;

    // What a screen reader reads before the line's own characters, or nothing.
    QStringView readerPrefix(int line) const;
    // A line as assistive technology reads it: its prefix, then its characters.
    QString readerLine(int index) const;

    // The length of the text assistive technology reads, prefixes included.
    qint64 characterCount() const;
    // Where a line starts in that text: its prefix first.
    qint64 offsetOfLine(int line) const;
    // Where a line's own characters start, past its prefix.
    qint64 textOffsetOfLine(int line) const { return offsetOfLine(line) + readerPrefix(line).size(); }
    // The line an offset falls on (its prefix and its LF included), or -1 when there is none.
    int lineAtOffset(qint64 offset) const;
    // The text assistive technology reads between two offsets, prefixes included.
    QString textBetween(qint64 start, qint64 end) const;
    // The stored characters between two offsets, lines joined by LF, without
    // the prefixes: what a copy of that stretch holds.
    QString charactersBetween(qint64 start, qint64 end) const;
    // The UTF-16 characters of one line, its prefix left out.
    qsizetype unitsOf(int line) const { return units(lineBytes(line)); }
    // The lines from this one to the last are printable ASCII through and
    // through, so each takes one column a byte.
    qsizetype printableAsciiFrom() const { return m_printableFrom; }
    // The most bytes any of the lines from `from` up to `to` holds.
    qsizetype longestLineBytes(qsizetype from, qsizetype to) const;

    // Whether a line, read aloud, would begin with the word "heading": whether
    // its letters and digits spell it first, in any case, once full-width,
    // styled and accented letters are folded to plain ones and marks, spaces,
    // punctuation and invisible characters are passed over.
    static bool soundsLikeHeading(QByteArrayView bytes)
    {
        // A line that starts with an ASCII letter or digit other than an h
        // cannot spell the word: most lines are told so at their first byte.
        if (!bytes.isEmpty())
        {
            const unsigned char lead = static_cast<unsigned char>(bytes.front());
            const unsigned char lower = lead | 0x20;
            if ((lower >= 'a' && lower <= 'z' && lower != 'h') || (lead >= '0' && lead <= '9'))
                return false;
        }
        return spellsHeading(bytes);
    }
    // Every byte shows: a byte-order mark is a character like any other here.
    static QString decode(QByteArrayView bytes);
    // The UTF-16 characters the bytes decode to.
    static qsizetype units(QByteArrayView bytes);

private:
    // The characters of the lines before a line, prefixes included; one every LinesPerMark lines.
    struct UnitMark
    {
        qsizetype line;
        qint64 units;
    };

    // A line's UTF-16 characters, and whether each of its bytes is printable ASCII.
    struct LineScan
    {
        qsizetype units = 0;
        bool printableAscii = true;
    };
    static LineScan scan(QByteArrayView bytes);
    // The word walk of soundsLikeHeading, from the first character on.
    static bool spellsHeading(QByteArrayView bytes);
    // Notes the lines from byte `from` on, then keeps the bound.
    qsizetype storeFrom(qsizetype from, bool heading);
    void note(qsizetype from, bool heading);
    void noteLine(qsizetype start, QByteArrayView bytes, LineScan line, bool heading);
    char *roomFor(qsizetype bytes);
    qsizetype appendBroken(QByteArrayView text);
    qsizetype trim();
    // Only a store past its bound is trimmed: a comparison a line.
    qsizetype keepBound() { return storedBytes() > m_bound ? trim() : 0; }
    qint64 unitsBefore(qsizetype line) const;
    bool isEscaped(qsizetype line) const;
    qsizetype prefixUnits(qsizetype line) const { return readerPrefix(int(line)).size(); }

    qsizetype m_bound;
    QByteArray m_text;
    qsizetype m_end = 0;            // where the lines end in m_text: the bytes after it are room for more
    std::deque<qsizetype> m_starts; // grows in blocks: never copied whole
    qsizetype m_lineCount = 0;      // m_starts.size(), which the deque counts in several steps
    std::vector<UnitMark> m_marks;
    std::vector<qsizetype> m_headings; // lines added as headings, in order
    std::vector<qsizetype> m_escaped;  // other lines that sound like a heading, in order
    qint64 m_units = 0;                // characters of all lines and their prefixes, without the LFs between them
    qint64 m_dropped = 0;
    qsizetype m_printableFrom = 0;
};

// The bytes and UTF-16 units of the UTF-8 character at p, as
// QString::fromUtf8 decodes it: a byte that starts no well-formed sequence
// is one U+FFFD.
struct Utf8Step
{
    qsizetype bytes = 0;
    qsizetype units = 0;
};

inline Utf8Step NextUtf8Character(const unsigned char *p, qsizetype n)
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
