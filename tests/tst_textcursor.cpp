// The text cursor of the line views, without a window: its moves over
// graphemes, words, rows (wrapped or not), pages, line and text ends, the
// column moves up and down keep to, selecting, what each call says it
// changed, offsets as a screen reader counts them, and the old lines going.

#include "linestore.h"
#include "rowindex.h"
#include "textcursor.h"

#include <QTest>

#include <memory>

using Position = TextCursor::Position;
Q_DECLARE_METATYPE(TextCursor::Position)

char *toString(const TextCursor::Position &p)
{
    return QTest::toString(QStringLiteral("%1.%2").arg(p.line).arg(p.unit));
}

namespace
{
constexpr qsizetype Bound = 1024 * 1024;

// Lines in a store, laid out in rows of `width` characters (0: not
// wrapping), and a cursor over them.
struct Text
{
    Text(const QStringList &lines, int width, qsizetype bound = Bound) : store(bound), rows(width > 0)
    {
        if (!lines.isEmpty())
            store.addLines(lines.join(QLatin1Char('\n')).toUtf8());
        rows.relayout(store, std::max(1, width));
    }
    // Adds lines and lays them out as a view does, the cursor following; returns the lines that went.
    qsizetype add(const QByteArray &lines)
    {
        const int noted = store.lineCount();
        const qsizetype cut = store.addLines(lines);
        rows.update(store, noted, cut);
        cursor.linesDropped(cut);
        return cut;
    }

    LineStore store;
    RowIndex rows;
    TextCursor cursor{store, rows};
};

// A word of moves: "right", "left", "word-right", "word-left", "down", "up",
// "page-down", "page-up", "home", "end", "top", "bottom", each with
// "shift+" to select; "all"; "at:L.U" puts the cursor there; "lines:F:L"
// selects whole lines. Returns what the call said it changed.
TextCursor::Change Apply(TextCursor &cursor, const QString &word, int page)
{
    using Move = TextCursor::Move;
    static const QHash<QString, Move> Moves{
        {"right", Move::NextCharacter}, {"left", Move::PreviousCharacter},
        {"word-right", Move::NextWord}, {"word-left", Move::PreviousWord},
        {"down", Move::NextRow},        {"up", Move::PreviousRow},
        {"page-down", Move::NextPage},  {"page-up", Move::PreviousPage},
        {"home", Move::LineStart},      {"end", Move::LineEnd},
        {"top", Move::TextStart},       {"bottom", Move::TextEnd},
    };
    if (word == "all")
        return cursor.selectAll();
    const QStringList parts = word.split(QLatin1Char(':'));
    if (parts.first() == "at")
    {
        const QStringList at = parts.at(1).split(QLatin1Char('.'));
        const Position p{at.at(0).toInt(), at.at(1).toInt()};
        return cursor.select(p, p);
    }
    if (parts.first() == "lines")
        return cursor.selectLines(parts.at(1).toInt(), parts.at(2).toInt());
    const bool select = word.startsWith("shift+");
    const QString name = select ? word.mid(6) : word;
    if (!Moves.contains(name))
        qFatal("no such move: %s", qPrintable(word));
    return cursor.move(Moves.value(name), select, page);
}

QString Told(TextCursor::Change change)
{
    return change.moved && change.selection ? "both" : change.moved ? "moved" : change.selection ? "selection" : "none";
}

// Plain lines: a combining mark, a surrogate pair, a letter joined to the
// sign before it (one grapheme that a word starts within), words.
const QStringList Plain{QString::fromUtf8("e\xcc\x81te \xf0\x9f\x98\x80 ok"), "ab",
                        QString::fromUtf8("ok \xd8\x80"
                                          "a b"),
                        "0123456789 last"};
// A short row between two long ones.
const QStringList Goal{"0123456789", "ab", "0123456789"};
// Wrapped to 4: three rows, one, and one that its four characters fill.
const QStringList Wrapped{"abcdefghij", "xy", "0123"};
} // namespace

class tst_textcursor : public QObject
{
    Q_OBJECT

private slots:
    void moves_data();
    void moves();
    void standsInItsRow_data();
    void standsInItsRow();
    void placesByReaderOffsets_data();
    void placesByReaderOffsets();
    void followsDroppedLines_data();
    void followsDroppedLines();
};

void tst_textcursor::moves_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("width"); // 0: not wrapping
    QTest::addColumn<int>("page");  // rows a page move goes
    QTest::addColumn<Position>("start");
    QTest::addColumn<QString>("moves");
    QTest::addColumn<Position>("position");
    QTest::addColumn<Position>("anchor");
    QTest::addColumn<QString>("told"); // what the last call said it changed

    const auto row = [](const char *name, const QStringList &lines, int width, int page, Position start,
                        const char *moves, Position position, Position anchor, const char *told) {
        QTest::newRow(name) << lines << width << page << start << QString(moves) << position << anchor << QString(told);
    };

    // Characters: whole graphemes, and over line ends.
    row("right over a combining mark", Plain, 0, 1, {0, 0}, "right", {0, 2}, {0, 2}, "moved");
    row("right over a surrogate pair", Plain, 0, 1, {0, 5}, "right", {0, 7}, {0, 7}, "moved");
    row("left over a surrogate pair", Plain, 0, 1, {0, 7}, "left", {0, 5}, {0, 5}, "moved");
    row("right over a sign and its letter", Plain, 0, 1, {2, 3}, "right", {2, 5}, {2, 5}, "moved");
    row("right at a line's end", Plain, 0, 1, {0, 10}, "right", {1, 0}, {1, 0}, "moved");
    row("left at a line's start", Plain, 0, 1, {1, 0}, "left", {0, 10}, {0, 10}, "moved");
    row("left at the text's start stays", Plain, 0, 1, {0, 0}, "left", {0, 0}, {0, 0}, "none");
    row("right at the text's end stays", Plain, 0, 1, {3, 15}, "right", {3, 15}, {3, 15}, "none");

    // Words: to where the next starts, never within a grapheme.
    row("word right past the spaces", Plain, 0, 1, {3, 0}, "word-right", {3, 11}, {3, 11}, "moved");
    row("word right from the last word", Plain, 0, 1, {3, 11}, "word-right", {3, 15}, {3, 15}, "moved");
    row("word left to the word's start", Plain, 0, 1, {3, 15}, "word-left", {3, 11}, {3, 11}, "moved");
    row("word left to the line's start", Plain, 0, 1, {3, 11}, "word-left", {3, 0}, {3, 0}, "moved");
    row("word right at a line's end", Plain, 0, 1, {1, 2}, "word-right", {2, 0}, {2, 0}, "moved");
    row("word left at a line's start", Plain, 0, 1, {2, 0}, "word-left", {1, 2}, {1, 2}, "moved");
    row("word right stops before a joined sign", Plain, 0, 1, {2, 0}, "word-right", {2, 3}, {2, 3}, "moved");
    row("word right from before the joined sign", Plain, 0, 1, {2, 3}, "word-right", {2, 6}, {2, 6}, "moved");
    row("word left stops before the joined sign", Plain, 0, 1, {2, 6}, "word-left", {2, 3}, {2, 3}, "moved");

    // Rows: the kept column, graphemes, the text's ends.
    row("down keeps the column over a short row", Goal, 0, 1, {0, 7}, "down down", {2, 7}, {2, 7}, "moved");
    row("up keeps it too", Goal, 0, 1, {2, 7}, "up up", {0, 7}, {0, 7}, "moved");
    row("a move along the row forgets it", Goal, 0, 1, {0, 7}, "down left down", {2, 1}, {2, 1}, "moved");
    row("a placement forgets it", Goal, 0, 1, {0, 7}, "down at:1.0 down", {2, 0}, {2, 0}, "moved");
    row("up onto a letter joined to a sign", Plain, 0, 1, {3, 11}, "up", {2, 3}, {2, 3}, "moved");
    row("up on the first row", Goal, 0, 1, {0, 7}, "up", {0, 0}, {0, 0}, "moved");
    row("down on the last row", Goal, 0, 1, {2, 3}, "down", {2, 10}, {2, 10}, "moved");
    row("page down", Goal, 0, 2, {0, 4}, "page-down", {2, 4}, {2, 4}, "moved");
    row("page down past the end", Goal, 0, 2, {1, 1}, "page-down", {2, 10}, {2, 10}, "moved");
    row("page up past the start", Goal, 0, 2, {1, 1}, "page-up", {0, 0}, {0, 0}, "moved");
    row("page up then up in the kept column", Goal + QStringList{"0123456789"}, 0, 2, {3, 8}, "page-up up", {0, 8},
        {0, 8}, "moved");

    // Wrapped rows.
    row("down by wrapped rows", Wrapped, 4, 1, {0, 1}, "down down", {0, 9}, {0, 9}, "moved");
    row("down out of a wrapped line", Wrapped, 4, 1, {0, 1}, "down down down down", {2, 1}, {2, 1}, "moved");
    row("up into a wrapped line's last row", Wrapped, 4, 1, {1, 0}, "up", {0, 8}, {0, 8}, "moved");
    row("down past a short last row's end", Wrapped, 4, 1, {0, 7}, "down", {0, 10}, {0, 10}, "moved");
    row("up from the end of a filled row", Wrapped, 4, 1, {2, 4}, "up", {1, 2}, {1, 2}, "moved");
    row("page down by wrapped rows", Wrapped, 4, 2, {0, 2}, "page-down", {0, 10}, {0, 10}, "moved");
    row("end of a wrapped line", Wrapped, 4, 1, {0, 1}, "end", {0, 10}, {0, 10}, "moved");
    row("home of a wrapped line", Wrapped, 4, 1, {0, 9}, "home", {0, 0}, {0, 0}, "moved");

    // Line and text ends.
    row("end", Plain, 0, 1, {0, 3}, "end", {0, 10}, {0, 10}, "moved");
    row("home", Plain, 0, 1, {0, 3}, "home", {0, 0}, {0, 0}, "moved");
    row("bottom", Plain, 0, 1, {1, 1}, "bottom", {3, 15}, {3, 15}, "moved");
    row("top", Plain, 0, 1, {1, 1}, "top", {0, 0}, {0, 0}, "moved");

    // Selecting: the anchor stays where the first Shift move started.
    row("shift+right selects a grapheme", Plain, 0, 1, {0, 0}, "shift+right", {0, 2}, {0, 0}, "both");
    row("shift+down over a short row", Goal, 0, 1, {0, 7}, "shift+down shift+down", {2, 7}, {0, 7}, "both");
    row("shift back to the anchor", Plain, 0, 1, {0, 2}, "shift+right shift+left", {0, 2}, {0, 2}, "both");
    row("a move without shift drops it", Plain, 0, 1, {0, 0}, "shift+right right", {0, 3}, {0, 3}, "both");
    row("shift that goes nowhere", Plain, 0, 1, {0, 0}, "shift+left", {0, 0}, {0, 0}, "none");
    row("shift+end then shift+bottom", Plain, 0, 1, {2, 1}, "shift+end shift+bottom", {3, 15}, {2, 1}, "both");
    row("select all", Plain, 0, 1, {1, 1}, "all", {3, 15}, {0, 0}, "both");
    row("select all again", Plain, 0, 1, {1, 1}, "all all", {3, 15}, {0, 0}, "none");
    row("lines", Plain, 0, 1, {0, 0}, "lines:0:1", {1, 2}, {0, 0}, "both");
    row("lines backwards", Plain, 0, 1, {0, 0}, "lines:2:1", {1, 0}, {2, 7}, "both");
    row("lines past the last", Plain, 0, 1, {0, 0}, "lines:1:9", {3, 15}, {1, 0}, "both");
    row("no lines keeps the cursor", Plain, 0, 1, {0, 0}, "shift+right lines:-1:-1", {0, 2}, {0, 2}, "selection");
    row("no lines, nothing selected", Plain, 0, 1, {0, 3}, "lines:-1:-1", {0, 3}, {0, 3}, "none");

    // No text at all.
    row("right in no text", {}, 0, 1, {0, 0}, "right", {0, 0}, {0, 0}, "none");
    row("down in no text", {}, 4, 1, {0, 0}, "down", {0, 0}, {0, 0}, "none");
    row("all in no text", {}, 0, 1, {0, 0}, "all", {0, 0}, {0, 0}, "none");
}

void tst_textcursor::moves()
{
    QFETCH(QStringList, lines);
    QFETCH(int, width);
    QFETCH(int, page);
    QFETCH(Position, start);
    QFETCH(QString, moves);
    QFETCH(Position, position);
    QFETCH(Position, anchor);
    QFETCH(QString, told);

    Text text(lines, width);
    QCOMPARE(text.store.lineCount(), lines.size());
    text.cursor.select(start, start);
    TextCursor::Change change;
    for (const QString &word : moves.split(QLatin1Char(' ')))
        change = Apply(text.cursor, word, page);
    QCOMPARE(text.cursor.position(), position);
    QCOMPARE(text.cursor.anchor(), anchor);
    QCOMPARE(Told(change), told);
    QCOMPARE(bool(change), told != "none");
    QCOMPARE(text.cursor.hasSelection(), position != anchor);
}

// The row the cursor is drawn on, among all rows, and its column there.
void tst_textcursor::standsInItsRow_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("width");
    QTest::addColumn<Position>("position");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");

    QTest::newRow("after a combining mark") << Plain << 0 << Position{0, 2} << 0 << 1;
    QTest::newRow("between a surrogate pair's units") << Plain << 0 << Position{0, 6} << 0 << 5;
    QTest::newRow("after a sign drawn as its code point") << Plain << 0 << Position{2, 4} << 2 << 11;
    QTest::newRow("the end of a line") << Plain << 0 << Position{3, 15} << 3 << 15;
    QTest::newRow("within a wrapped row") << Wrapped << 4 << Position{0, 5} << 1 << 1;
    QTest::newRow("at a wrapped row's start") << Wrapped << 4 << Position{0, 8} << 2 << 0;
    QTest::newRow("after a wrapped line") << Wrapped << 4 << Position{1, 1} << 3 << 1;
    QTest::newRow("the end of a filled row") << Wrapped << 4 << Position{2, 4} << 4 << 4;
    QTest::newRow("no text") << QStringList{} << 4 << Position{} << 0 << 0;
}

void tst_textcursor::standsInItsRow()
{
    QFETCH(QStringList, lines);
    QFETCH(int, width);
    QFETCH(Position, position);
    QFETCH(int, row);
    QFETCH(int, column);

    Text text(lines, width);
    text.cursor.select(position, position);
    const TextCursor::Cell cell = text.cursor.cell();
    QCOMPARE(cell.row, row);
    QCOMPARE(cell.column, column);
}

// Offsets count the words a screen reader hears before a heading ("Heading:
// ", 9 units); the cursor never stands within them.
void tst_textcursor::placesByReaderOffsets_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<Position>("anchor");
    QTest::addColumn<Position>("position");
    QTest::addColumn<QString>("selected"); // as offsets read back

    // Line 0 "Heading:   To 10.0.0.7:" (offsets 0 to 23), LF, line 1 "x" (24, 25).
    QTest::newRow("within the heading's words") << qint64(3) << qint64(3) << Position{0, 0} << Position{0, 0} << "";
    QTest::newRow("from the words into the heading")
        << qint64(3) << qint64(13) << Position{0, 0} << Position{0, 4} << "  To";
    QTest::newRow("over the line feed") << qint64(22) << qint64(25) << Position{0, 13} << Position{1, 1} << ":\nx";
    QTest::newRow("backwards") << qint64(25) << qint64(24) << Position{1, 1} << Position{1, 0} << "x";
    QTest::newRow("before the start and past the end")
        << qint64(-5) << qint64(99) << Position{0, 0} << Position{1, 1} << "  To 10.0.0.7:\nx";
}

void tst_textcursor::placesByReaderOffsets()
{
    QFETCH(qint64, start);
    QFETCH(qint64, end);
    QFETCH(Position, anchor);
    QFETCH(Position, position);
    QFETCH(QString, selected);

    Text text({}, 0);
    text.store.addText("  To 10.0.0.7:", true);
    text.store.addText("x");
    text.rows.relayout(text.store, 1);
    QCOMPARE(text.store.textOffsetOfLine(1), 24);

    text.cursor.selectOffsets(start, end);
    QCOMPARE(text.cursor.anchor(), anchor);
    QCOMPARE(text.cursor.position(), position);
    QCOMPARE(text.cursor.offset(), text.store.textOffsetOfLine(position.line) + position.unit);
    qint64 from = -1;
    qint64 to = -1;
    QCOMPARE(text.cursor.selectionRange(&from, &to), !selected.isEmpty());
    if (!selected.isEmpty())
        QCOMPARE(text.store.charactersBetween(from, to), selected);
}

// When the oldest lines go, each end of the selection stays on the
// character it was at; an end on a line that went goes to the start of the
// notice that stands in their place.
void tst_textcursor::followsDroppedLines_data()
{
    QTest::addColumn<Position>("anchor");
    QTest::addColumn<Position>("position");
    QTest::addColumn<bool>("anchorKept");
    QTest::addColumn<bool>("positionKept");

    // Of 30 lines, about the first ten go.
    QTest::newRow("both on kept lines") << Position{25, 3} << Position{29, 7} << true << true;
    QTest::newRow("backwards on kept lines") << Position{29, 7} << Position{25, 0} << true << true;
    QTest::newRow("the anchor on a line that went") << Position{1, 4} << Position{28, 2} << false << true;
    QTest::newRow("the cursor on a line that went") << Position{27, 5} << Position{0, 2} << true << false;
    QTest::newRow("both on lines that went") << Position{1, 0} << Position{2, 6} << false << false;
}

void tst_textcursor::followsDroppedLines()
{
    QFETCH(Position, anchor);
    QFETCH(Position, position);
    QFETCH(bool, anchorKept);
    QFETCH(bool, positionKept);

    // Lines of 40 bytes, 49 as the bound counts them: 30 fit in 2 KiB, 42 do not.
    const auto lines = [](int from, int count)
    {
        QByteArray text;
        for (int i = from; i < from + count; ++i)
            text += QByteArray("line ").append(QByteArray::number(i)).leftJustified(40, '.') + '\n';
        return text;
    };
    Text text({}, 20, 2048);
    QCOMPARE(text.add(lines(0, 30)), 0);
    text.cursor.select(anchor, position);
    const QString anchorLine = text.store.line(anchor.line);
    const QString positionLine = text.store.line(position.line);

    const qsizetype cut = text.add(lines(30, 12));
    QVERIFY2(cut > 3 && cut < 25, qPrintable(QString::number(cut)));
    QVERIFY(text.store.line(0).endsWith("earlier lines dropped)"));
    const Position after[] = {text.cursor.anchor(), text.cursor.position()};
    const bool kept[] = {anchorKept, positionKept};
    const Position before[] = {anchor, position};
    const QString was[] = {anchorLine, positionLine};
    for (int end = 0; end < 2; ++end)
    {
        if (!kept[end])
        {
            QCOMPARE(after[end], Position{});
            continue;
        }
        QCOMPARE(text.store.line(after[end].line), was[end]);
        QCOMPARE(after[end].unit, before[end].unit);
    }
}

QTEST_APPLESS_MAIN(tst_textcursor)
#include "tst_textcursor.moc"
