// The store under the line views, without widgets or an application: lines
// as they are added and split, headings, the bound and what trimming keeps,
// the notice of dropped lines, offsets as assistive technology reads them,
// and what the lines cost.

#include "linestore.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>

namespace
{
QStringList Decoded(const QList<QByteArray> &lines)
{
    QStringList out;
    for (const QByteArray &line : lines)
        out.append(QString::fromUtf8(line));
    return out;
}

// The lines as a reader reads them, one text joined by LF, each line after
// its prefix ("Heading: " for a heading, "Message: " for another line that
// sounds like one), read piece by piece through the offsets; and the stored
// characters between offsets, without the prefixes.
void CheckOffsets(const LineStore &store)
{
    QString read;
    for (int i = 0; i < store.lineCount(); ++i)
    {
        const QString prefix = store.isHeading(i)                                 ? QStringLiteral("Heading: ")
                               : LineStore::soundsLikeHeading(store.lineBytes(i)) ? QStringLiteral("Message: ")
                                                                                  : QString();
        QCOMPARE(store.readerPrefix(i), prefix);
        read += (i > 0 ? QStringLiteral("\n") : QString()) + prefix + store.line(i);
    }
    QCOMPARE(store.characterCount(), read.size());
    qint64 at = 0;
    for (int i = 0; i < store.lineCount(); ++i)
    {
        const QString line = store.readerLine(i);
        QCOMPARE(line, store.readerPrefix(i).toString() + store.line(i));
        QCOMPARE(store.offsetOfLine(i), at);
        QCOMPARE(store.textOffsetOfLine(i), at + store.readerPrefix(i).size());
        QCOMPARE(store.unitsOf(i), store.line(i).size());
        // A line's prefix, its first character and its LF belong to it.
        QCOMPARE(store.lineAtOffset(at), i);
        QCOMPARE(store.lineAtOffset(store.textOffsetOfLine(i)), i);
        QCOMPARE(store.lineAtOffset(at + line.size()), i);
        // Copied from within its prefix on, a line is its stored characters whole.
        if (!store.readerPrefix(i).isEmpty())
            QCOMPARE(store.charactersBetween(at + 1, at + line.size()), store.line(i));
        at += line.size() + 1;
    }
    for (qint64 start = 0; start <= read.size(); start += 37)
        for (const qint64 length : {0, 1, 7, 200})
            QCOMPARE(store.textBetween(start, start + length), read.mid(start, length));
    QCOMPARE(store.charactersBetween(0, store.characterCount()), store.toPlainText());
    // Across a line break, over the next line's prefix: the end of one line,
    // the LF, the start of the next.
    for (int i = 0; i + 1 < store.lineCount(); i += 7)
    {
        const qint64 from = store.textOffsetOfLine(i) + std::min<qsizetype>(1, store.unitsOf(i));
        const qsizetype into = std::min<qsizetype>(2, store.unitsOf(i + 1));
        QCOMPARE(store.charactersBetween(from, store.textOffsetOfLine(i + 1) + into),
                 store.line(i).mid(1) + QLatin1Char('\n') + store.line(i + 1).left(into));
    }
}

// A line of about `size` bytes that says which it is, in the characters of `piece`.
QByteArray NumberedLine(int i, const QByteArray &piece, int size)
{
    QByteArray line = "line " + QByteArray::number(i) + ' ';
    while (line.size() < size)
        line += piece;
    return line;
}
} // namespace

class tst_linestore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void addLinesKeepsBytes_data();
    void addLinesKeepsBytes();
    void addTextSplitsAtBreaks_data();
    void addTextSplitsAtBreaks();
    void offsetsReadTheText_data();
    void offsetsReadTheText();
    void readerTellsHeadingsFromMessages_data();
    void readerTellsHeadingsFromMessages();
    void boundDropsOldestLines_data();
    void boundDropsOldestLines();
    void newestLineStaysWhateverItsSize();
    void headingsSurviveTrims_data();
    void headingsSurviveTrims();
    void memoryFollowsTheBytes_data();
    void memoryFollowsTheBytes();
    void clearStartsAgain();
    void tellsThePrintableAsciiLines_data();
    void tellsThePrintableAsciiLines();
    void addLineNotesAsAddLines_data();
    void addLineNotesAsAddLines();
};

void tst_linestore::initTestCase()
{
    // The store needs no application, let alone a GUI.
    QVERIFY(!QCoreApplication::instance());
}

// Lines ended by LF are kept as they came, every byte shown, a missing last
// LF supplied; nothing else splits a line.
void tst_linestore::addLinesKeepsBytes_data()
{
    QTest::addColumn<QList<QByteArray>>("added"); // one addLines() call each
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("one line") << QList<QByteArray>{"hello\n"} << QStringList{"hello"};
    QTest::newRow("several lines in one call") << QList<QByteArray>{"a\nbb\nccc\n"} << QStringList{"a", "bb", "ccc"};
    QTest::newRow("missing last line feed") << QList<QByteArray>{"a\nb", "c"} << QStringList{"a", "b", "c"};
    QTest::newRow("empty lines") << QList<QByteArray>{"\n\nx\n\n"} << QStringList{"", "", "x", ""};
    QTest::newRow("nothing added") << QList<QByteArray>{"", ""} << QStringList{};
    QTest::newRow("CR is a character here") << QList<QByteArray>{"a\rb\r\n"} << QStringList{"a\rb\r"};
    QTest::newRow("UTF-8, NUL and malformed bytes")
        << QList<QByteArray>{QByteArray("gr\xc3\xbc\xc3\x9f\0\xff\xe2\x82x\n", 12), "\xf0\x9f\x98\x80\xf0\x9f\n"}
        << Decoded({QByteArray("gr\xc3\xbc\xc3\x9f\0\xff\xe2\x82x", 11), "\xf0\x9f\x98\x80\xf0\x9f"});
    QTest::newRow("byte-order mark first")
        << QList<QByteArray>{"\xef\xbb\xbfx\n"} << QStringList{QString(QChar(0xFEFF)) + QLatin1Char('x')};
}

void tst_linestore::addLinesKeepsBytes()
{
    QFETCH(QList<QByteArray>, added);
    QFETCH(QStringList, expected);

    LineStore store(1024 * 1024);
    for (const QByteArray &lines : added)
        QCOMPARE(store.addLines(lines), 0);
    QCOMPARE(store.lines(), expected);
    QCOMPARE(store.lineCount(), expected.size());
    QCOMPARE(store.toPlainText(), expected.join(QLatin1Char('\n')));
    QCOMPARE(store.droppedLines(), 0);
    for (int i = 0; i < store.lineCount(); ++i)
        QVERIFY(!store.isHeading(i));
    CheckOffsets(store);
}

// A text breaks at CR, LF or CR LF, each break one line end; an empty text is
// one empty line and a break at the very end adds no empty last line. A
// heading marks the first line of its text, and only that one.
void tst_linestore::addTextSplitsAtBreaks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no break") << QByteArray("hi") << QStringList{"hi"};
    QTest::newRow("LF") << QByteArray("a\nb") << QStringList{"a", "b"};
    QTest::newRow("CR") << QByteArray("a\rb") << QStringList{"a", "b"};
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << QStringList{"a", "b"};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
    QTest::newRow("mixed, with empty lines") << QByteArray("a\r\n\rb\n\nc") << QStringList{"a", "", "b", "", "c"};
    QTest::newRow("break at the end") << QByteArray("a\n") << QStringList{"a"};
    QTest::newRow("CR at the end") << QByteArray("a\r") << QStringList{"a"};
    QTest::newRow("CR LF at the end") << QByteArray("a\r\n") << QStringList{"a"};
    QTest::newRow("empty text") << QByteArray() << QStringList{""};
    QTest::newRow("a break alone") << QByteArray("\r\n") << QStringList{""};
    QTest::newRow("two breaks alone") << QByteArray("\r\r") << QStringList{"", ""};
    QTest::newRow("heading text after a break")
        << QByteArray("hi\r\n  From 127.0.0.9:") << QStringList{"hi", "  From 127.0.0.9:"};
}

void tst_linestore::addTextSplitsAtBreaks()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);

    for (const bool heading : {false, true})
    {
        LineStore store(1024 * 1024);
        store.addText("before");
        QCOMPARE(store.addText(text, heading), 0);
        store.addText("after\r\n");
        QCOMPARE(store.lines(), QStringList{"before"} + expected + QStringList{"after"});
        for (int i = 0; i < store.lineCount(); ++i)
            QCOMPARE(store.isHeading(i), heading && i == 1);
        CheckOffsets(store);
    }
}

// Offsets are found from marks every few lines: they hold for every line of
// a long text, in every script, and after the oldest lines went.
void tst_linestore::offsetsReadTheText_data()
{
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<qsizetype>("bound");

    const qsizetype roomy = 1024 * 1024;
    const qsizetype tight = 16 * 1024;
    QTest::newRow("ascii") << QByteArray("abc ") << roomy;
    QTest::newRow("two- and three-byte characters") << QByteArray("\xc3\xa9\xe2\x82\xac") << roomy;
    QTest::newRow("surrogate pairs") << QByteArray("\xf0\x9f\x98\x80") << roomy;
    QTest::newRow("malformed bytes") << QByteArray("\xff\xe2\x82x\xed\xa0\x80") << roomy;
    QTest::newRow("ascii, past the bound") << QByteArray("abc ") << tight;
    QTest::newRow("surrogate pairs, past the bound") << QByteArray("\xf0\x9f\x98\x80") << tight;
}

void tst_linestore::offsetsReadTheText()
{
    QFETCH(QByteArray, piece);
    QFETCH(qsizetype, bound);

    LineStore store(bound);
    QStringList added;
    for (int i = 0; i < 600; ++i)
    {
        const QByteArray line = NumberedLine(i, piece, (i * 29) % 120);
        store.addLines(line + '\n');
        added += QString::fromUtf8(line);
    }
    const bool trimmed = store.droppedLines() > 0;
    QCOMPARE(trimmed, bound < 64 * 1024);
    QCOMPARE(store.lines().mid(trimmed ? 1 : 0), added.mid(store.droppedLines()));
    CheckOffsets(store);
}

// A reader reads "Heading: " before a heading and before no other line: a
// message line that would sound as if it began with that word, in whatever
// letters, reads after "Message: ". The stored lines stay as they came.
void tst_linestore::readerTellsHeadingsFromMessages_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("heading");
    QTest::addColumn<QStringList>("read"); // each line of the text, as a reader reads it

    const QString message = QStringLiteral("Message: ");
    QTest::newRow("heading") << QByteArray("  From 10.0.0.5:") << true << QStringList{"Heading:   From 10.0.0.5:"};
    QTest::newRow("message with a heading's text")
        << QByteArray("  From 10.0.0.5:") << false << QStringList{"  From 10.0.0.5:"};
    QTest::newRow("message with a heading as a reader reads it")
        << QByteArray("Heading:   From 10.0.0.5:") << false << QStringList{message + "Heading:   From 10.0.0.5:"};
    QTest::newRow("capitals after punctuation")
        << QByteArray(" -- HEADING! --") << false << QStringList{message + " -- HEADING! --"};
    QTest::newRow("spelled out") << QByteArray("h e-a.d i n g") << false << QStringList{message + "h e-a.d i n g"};
    QTest::newRow("full-width letters")
        << QByteArray("\xef\xbc\xa8\xef\xbd\x85\xef\xbd\x81\xef\xbd\x84\xef\xbd\x89\xef\xbd\x8e\xef\xbd\x87 x") << false
        << QStringList{message + QString::fromUtf8("\xef\xbc\xa8\xef\xbd\x85\xef\xbd\x81\xef\xbd\x84\xef\xbd\x89\xef"
                                                   "\xbd\x8e\xef\xbd\x87 x")};
    QTest::newRow("mathematical letters, outside the BMP")
        << QByteArray("\xf0\x9d\x90\x87\xf0\x9d\x90\x9e\xf0\x9d\x90\x9a\xf0\x9d\x90\x9d\xf0\x9d\x90\xa2\xf0\x9d\x90"
                      "\xa7\xf0\x9d\x90\xa0")
        << false
        << QStringList{message + QString::fromUtf8("\xf0\x9d\x90\x87\xf0\x9d\x90\x9e\xf0\x9d\x90\x9a\xf0\x9d\x90\x9d"
                                                   "\xf0\x9d\x90\xa2\xf0\x9d\x90\xa7\xf0\x9d\x90\xa0")};
    // A zero-width space, a precomposed and a combining accent, a soft hyphen, a malformed byte.
    QTest::newRow("accents and invisible characters") << QByteArray("\xe2\x80\x8bH\xc3\xa9"
                                                                    "a\xcc\x81"
                                                                    "d\xc2\xad\xffing")
                                                      << false
                                                      << QStringList{message + QString::fromUtf8("\xe2\x80\x8bH\xc3\xa9"
                                                                                                 "a\xcc\x81"
                                                                                                 "d\xc2\xad\xffing")};
    QTest::newRow("a letter with two accents") << QByteArray("H\xe1\xbb\x87"
                                                             "ading")
                                               << false
                                               << QStringList{message + QString::fromUtf8("H\xe1\xbb\x87"
                                                                                          "ading")};
    QTest::newRow("a heading's second line") << QByteArray("  From 10.0.0.5:\nHeading: x") << true
                                             << QStringList{"Heading:   From 10.0.0.5:", message + "Heading: x"};
    QTest::newRow("a message line that reads like one after its prefix")
        << QByteArray("Message: Heading: x") << false << QStringList{"Message: Heading: x"};
    for (const char *plain : {"Head", "Heaving", "1 heading", "ahead in glory", "", "(2 earlier lines dropped)"})
        QTest::newRow(plain) << QByteArray(plain) << false << QStringList{plain};
}

void tst_linestore::readerTellsHeadingsFromMessages()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, heading);
    QFETCH(QStringList, read);

    LineStore store(1024 * 1024);
    store.addText("  To 10.0.0.6:", true);
    store.addText("before");
    store.addText(text, heading);
    store.addText("after");
    QCOMPARE(store.lineCount(), read.size() + 3);
    QCOMPARE(store.readerLine(0), QStringLiteral("Heading:   To 10.0.0.6:"));
    QCOMPARE(store.readerLine(1), QStringLiteral("before"));
    for (int i = 0; i < read.size(); ++i)
        QCOMPARE(store.readerLine(i + 2), read[i]);
    QCOMPARE(store.readerLine(store.lineCount() - 1), QStringLiteral("after"));
    QCOMPARE(store.lines().mid(2, read.size()), QString::fromUtf8(text).split(QLatin1Char('\n')));
    CheckOffsets(store);
}

// Past the bound the oldest lines go in chunks, down to three quarters of
// the bound: the first line then says how many went in all, the newest lines
// stand exactly as added, and an addition says how many it dropped.
void tst_linestore::boundDropsOldestLines_data()
{
    QTest::addColumn<bool>("asText"); // addText() rather than addLines()
    QTest::addColumn<int>("linesPerCall");
    QTest::addColumn<qsizetype>("bound");

    QTest::newRow("lines, one at a time") << false << 1 << qsizetype(16 * 1024);
    QTest::newRow("lines, batches larger than the bound") << false << 900 << qsizetype(16 * 1024);
    QTest::newRow("texts of 7 lines") << true << 7 << qsizetype(16 * 1024);
    QTest::newRow("texts of 7 lines, small bound") << true << 7 << qsizetype(2 * 1024);
}

void tst_linestore::boundDropsOldestLines()
{
    QFETCH(bool, asText);
    QFETCH(int, linesPerCall);
    QFETCH(qsizetype, bound);
    constexpr int Total = 5040;

    LineStore store(bound);
    QStringList added;
    int drops = 0;
    for (int first = 0; first < Total; first += linesPerCall)
    {
        QByteArray text;
        const int last = std::min(Total, first + linesPerCall);
        for (int i = first; i < last; ++i)
        {
            const QByteArray line = NumberedLine(i, "x", (i * 37) % 150);
            text += line + '\n';
            added += QString::fromLatin1(line);
        }
        const int before = store.lineCount();
        const qsizetype cut = asText ? store.addText(text) : store.addLines(text);
        // The lines cut went, and one notice took their place.
        QCOMPARE(store.lineCount(), before + (last - first) - cut + (cut > 0 ? 1 : 0));
        drops += cut > 0 ? 1 : 0;
        QVERIFY(store.storedBytes() <= bound);
    }

    const QStringList lines = store.lines();
    const int kept = int(lines.size()) - 1;
    QCOMPARE(store.droppedLines(), Total - kept);
    QCOMPARE(lines.first(), QStringLiteral("(%1 earlier lines dropped)").arg(Total - kept));
    QCOMPARE(lines.mid(1), added.mid(Total - kept));
    QVERIFY2(store.storedBytes() >= bound / 2, qPrintable(QString::number(store.storedBytes())));
    // Each drop makes room for a quarter of the bound.
    qsizetype stored = 0;
    for (const QString &line : added)
        stored += line.size() + 1 + qsizetype(sizeof(qsizetype));
    QVERIFY2(drops >= 1 && drops <= 1 + stored / (bound / 5), qPrintable(QStringLiteral("%1 drops").arg(drops)));
    QVERIFY(!store.isHeading(0));
    CheckOffsets(store);

    // A lower bound drops at once; a higher one drops nothing.
    const qint64 dropped = store.droppedLines();
    QVERIFY(store.setByteBound(bound / 2) > 0);
    QVERIFY(store.storedBytes() <= bound / 2);
    QVERIFY(store.droppedLines() > dropped);
    QCOMPARE(store.lines().first(), QStringLiteral("(%1 earlier lines dropped)").arg(store.droppedLines()));
    QCOMPARE(store.lines().last(), added.last());
    QCOMPARE(store.setByteBound(bound), 0);
}

// The newest line is kept whatever its size: the notice and that line stay.
void tst_linestore::newestLineStaysWhateverItsSize()
{
    LineStore store(4096);
    store.addLines("first\nsecond\n");
    const QByteArray huge(10000, 'h');
    QCOMPARE(store.addLines(huge), 2);
    QCOMPARE(store.lines(), (QStringList{"(2 earlier lines dropped)", QString::fromLatin1(huge)}));
    QCOMPARE(store.addLines("next\n"), 2);
    QCOMPARE(store.lines(), (QStringList{"(3 earlier lines dropped)", "next"}));
    QCOMPARE(store.droppedLines(), 3);
}

// Headings keep their lines as the lines move up: every heading kept is still
// one, no message line and never the notice becomes one; the offsets a reader
// counts, prefixes and all, stay true.
void tst_linestore::headingsSurviveTrims_data()
{
    QTest::addColumn<int>("messageLines");
    QTest::addColumn<qsizetype>("bound");

    QTest::newRow("a line a message") << 1 << qsizetype(8 * 1024);
    QTest::newRow("five lines a message") << 5 << qsizetype(8 * 1024);
    QTest::newRow("a bound that keeps a few messages") << 5 << qsizetype(1024);
}

void tst_linestore::headingsSurviveTrims()
{
    QFETCH(int, messageLines);
    QFETCH(qsizetype, bound);

    LineStore store(bound);
    int trims = 0;
    for (int m = 0; m < 2000; ++m)
    {
        trims += store.addText("  From 10.0.0." + QByteArray::number(m % 250) + ':', true) > 0 ? 1 : 0;
        QByteArray text;
        for (int i = 0; i < messageLines; ++i)
            text += (i % 2 ? "Heading: message " : "  From 10.0.0.1: message ") + QByteArray::number(m) + "\r\n";
        trims += store.addText(text) > 0 ? 1 : 0;
    }
    QVERIFY(trims > 5);
    const QStringList lines = store.lines();
    QVERIFY(lines.first().endsWith(" earlier lines dropped)"));
    int headings = 0;
    for (int i = 0; i < store.lineCount(); ++i)
    {
        const bool heading =
            !lines[i].contains(QLatin1String("message")) && lines[i].startsWith(QLatin1String("  From"));
        QVERIFY2(store.isHeading(i) == heading, qPrintable(QStringLiteral("line %1: %2").arg(i).arg(lines[i])));
        headings += heading ? 1 : 0;
        // So do the prefixes a reader reads before them.
        QCOMPARE(store.readerPrefix(i), heading                                         ? QStringLiteral("Heading: ")
                                        : lines[i].startsWith(QLatin1String("Heading")) ? QStringLiteral("Message: ")
                                                                                        : QString());
    }
    QVERIFY(headings > 0);
    CheckOffsets(store);
}

// The bound counts each line's bytes, its LF and its start, exactly; all the
// store holds stays within a small multiple of that, however the lines come.
void tst_linestore::memoryFollowsTheBytes_data()
{
    QTest::addColumn<QByteArray>("text"); // added 60 times
    QTest::addColumn<qsizetype>("bound");

    QTest::newRow("line breaks by the ten thousand") << QByteArray(60000, '\n') << qsizetype(16 * 1024 * 1024);
    QTest::newRow("one long word") << QByteArray(262144, 'w') << qsizetype(4 * 1024 * 1024);
    QTest::newRow("short lines") << QByteArray("short message\n").repeated(5000) << qsizetype(1024 * 1024);
}

void tst_linestore::memoryFollowsTheBytes()
{
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, bound);

    LineStore store(bound);
    const auto counted = [&]
    {
        qsizetype bytes = 0;
        for (int line = 0; line < store.lineCount(); ++line)
            bytes += store.lineBytes(line).size() + 1 + qsizetype(sizeof(qsizetype));
        return bytes;
    };
    qsizetype peak = 0;
    for (int i = 0; i < 60; ++i)
    {
        store.addText(text);
        if (i == 0 || i == 59)
            QCOMPARE(store.storedBytes(), counted());
        QVERIFY(store.storedBytes() <= bound);
        QVERIFY(store.memoryUse() >= store.storedBytes());
        peak = std::max(peak, store.memoryUse());
    }
    QVERIFY(store.droppedLines() > 0);
    // One buffer's spare capacity at most doubles what it holds.
    QVERIFY2(peak <= 2 * bound + 65536, qPrintable(QStringLiteral("%1 bytes held, bound %2").arg(peak).arg(bound)));
}

void tst_linestore::clearStartsAgain()
{
    LineStore store(1024);
    store.addText("  To 10.0.0.6:", true);
    for (int i = 0; i < 200; ++i)
        store.addLines("line " + QByteArray::number(i));
    QVERIFY(store.droppedLines() > 0);
    store.clear();
    QCOMPARE(store.lineCount(), 0);
    QCOMPARE(store.droppedLines(), 0);
    QCOMPARE(store.storedBytes(), 0);
    QCOMPARE(store.characterCount(), 0);
    QCOMPARE(store.lineAtOffset(0), -1);
    store.addText("again");
    QCOMPARE(store.lines(), QStringList{"again"});
    QVERIFY(!store.isHeading(0));
    CheckOffsets(store);
}

QTEST_APPLESS_MAIN(tst_linestore)
// The newest lines of printable ASCII take a column a byte and are not
// measured one by one. Eight bytes are judged at once, so each byte value at
// the edges of the printable range and each place in a word are cases.
void tst_linestore::tellsThePrintableAsciiLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("printable");

    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("log line") << QByteArray("Relayed message from 127.0.1.1 to all") << true;
    QTest::newRow("space and tilde") << QByteArray(" ~ ~ ~ ~ ~ ~ ~ ~  ~") << true;
    QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9 au lait") << false;
    for (int at : {0, 3, 7, 8, 13, 17})
    {
        const auto with = [&](char c)
        {
            QByteArray line = QByteArray("abcdefgh").repeated(2) + "ab";
            line[at] = c;
            return line;
        };
        QTest::addRow("0x1f at %d", at) << with('\x1f') << false;
        QTest::addRow("tab at %d", at) << with('\t') << false;
        QTest::addRow("CR at %d", at) << with('\r') << false;
        QTest::addRow("NUL at %d", at) << with('\0') << false;
        QTest::addRow("DEL at %d", at) << with('\x7f') << false;
        QTest::addRow("0x80 at %d", at) << with('\x80') << false;
        QTest::addRow("0xff at %d", at) << with('\xff') << false;
    }
}

void tst_linestore::tellsThePrintableAsciiLines()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, printable);
    LineStore store(1 << 20);
    store.addLines("before\n");
    store.addLine({line.left(5), line.mid(5)});
    store.addLines("after\n");
    QCOMPARE(store.printableAsciiFrom(), printable ? 0 : 2);
    QCOMPARE(store.longestLineBytes(0, 3), std::max<qsizetype>(6, line.size()));
    QCOMPARE(store.longestLineBytes(2, 3), 5);
    // Dropping the oldest lines keeps the answer for the lines kept.
    store.setByteBound(store.storedBytes() - 1);
    QCOMPARE(store.lineBytes(store.lineCount() - 1), QByteArrayView("after"));
    QCOMPARE(store.printableAsciiFrom(), printable || store.lineCount() < 3 ? 0 : store.lineCount() - 1);
    store.clear();
    QCOMPARE(store.printableAsciiFrom(), 0);
}

// A line from its parts is noted as the same line given whole: lines of
// printable ASCII go in without the general scan, every other line through
// it, and both leave the same lines, prefixes, offsets, bound and drops.
void tst_linestore::addLineNotesAsAddLines_data()
{
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("relayed message") << QByteArray("Relayed message from 127.0.1.1 to 127.0.1.2");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("shorter than eight bytes") << QByteArray("to all");
    QTest::newRow("short, with DEL") << QByteArray("to 1\x7f");
    QTest::newRow("short, with a control character") << QByteArray("to\x1f");
    QTest::newRow("short, utf-8") << QByteArray("to \xc3\xa9");
    QTest::newRow("eight bytes") << QByteArray("to 1.2.3");
    QTest::newRow("sounds like a heading") << QByteArray("heading: 127.0.1.2");
    QTest::newRow("sounds like a heading after punctuation") << QByteArray(" -- HEADING! --");
    QTest::newRow("an h that goes on otherwise") << QByteArray("Heaving");
    QTest::newRow("a digit first") << QByteArray("1 heading");
    QTest::newRow("tab") << QByteArray("Relayed message from 127.0.1.1 to\t127.0.1.2");
    QTest::newRow("DEL last") << QByteArray("Relayed message from 127.0.1.1 to 127.0.1.2\x7f");
    QTest::newRow("CR kept") << QByteArray("Relayed message from 127.0.1.1 to 127\r");
    QTest::newRow("line feeds end lines") << QByteArray("Relayed message from 127.0.1.1 to a\nheading\n\nb");
    QTest::newRow("utf-8") << QByteArray("Relayed message from 127.0.1.1 to caf\xc3\xa9");
    QTest::newRow("full-width heading") << QByteArray("\xef\xbc\xa8\xef\xbd\x85\xef\xbd\x81\xef\xbd\x84\xef\xbd\x89"
                                                      "\xef\xbd\x8e\xef\xbd\x87 to all");
    QTest::newRow("malformed bytes") << QByteArray("Relayed message from 127.0.1.1 to \xff\xe2\x82x");
}

void tst_linestore::addLineNotesAsAddLines()
{
    QFETCH(QByteArray, line);

    // Roomy, then small enough to trim every few lines.
    for (const qsizetype bound : {qsizetype(1 << 20), qsizetype(2048)})
    {
        LineStore parts(bound);
        LineStore whole(bound);
        parts.addText("  To 10.0.0.6:", true);
        whole.addText("  To 10.0.0.6:", true);
        // Between printable lines, past several marks, split at every byte.
        for (int i = 0; i < 200; ++i)
        {
            const QByteArray plain = "Quillet client with IP=127.0.1." + QByteArray::number(i) + " connected";
            const qsizetype split = i % (line.size() + 1);
            QCOMPARE(parts.addLine({line.left(split), "", line.mid(split)}), whole.addLines(line + '\n'));
            QCOMPARE(parts.addLine({plain.left(8), plain.mid(8)}), whole.addLines(plain));
        }
        QCOMPARE(parts.lines(), whole.lines());
        QCOMPARE(parts.droppedLines(), whole.droppedLines());
        QCOMPARE(parts.droppedLines() > 0, bound < 65536);
        QCOMPARE(parts.storedBytes(), whole.storedBytes());
        QCOMPARE(parts.printableAsciiFrom(), whole.printableAsciiFrom());
        QCOMPARE(parts.characterCount(), whole.characterCount());
        for (int i = 0; i < parts.lineCount(); ++i)
        {
            QCOMPARE(parts.isHeading(i), whole.isHeading(i));
            QCOMPARE(parts.readerPrefix(i), whole.readerPrefix(i));
            QCOMPARE(parts.offsetOfLine(i), whole.offsetOfLine(i));
        }
        CheckOffsets(parts);
    }
}

#include "tst_linestore.moc"
