// The line views of the log and the conversation: wrapping that shows every
// byte, painting that lays out only the rows in view, compact storage, the
// bound on what they hold, and selecting and copying lines.

#include "conversationview.h"
#include "formlayout.h"
#include "linelayout.h"
#include "logview.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMenu>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>

#include <memory>

namespace
{
#ifdef __GLIBC__
qint64 HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}
#endif

// What a context menu offered when it came up (" (off)" marks an action that
// was off), where it stood, and that one of its actions was then taken.
struct MenuVisit
{
    QStringList seen;
    QPoint where;
    bool done = false;
};
enum class Take
{
    First,
    Last
};

// Looks at the popup menu up once the event loop next runs, then takes an action.
void VisitNextMenu(QObject *context, MenuVisit &visit, Take take)
{
    QTimer::singleShot(0, context,
                       [&visit, take]
                       {
                           auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                           if (!menu)
                               return;
                           visit.where = menu->pos();
                           for (QAction *action : menu->actions())
                               visit.seen << action->text() + (action->isEnabled() ? "" : " (off)");
                           (take == Take::First ? menu->actions().first() : menu->actions().last())->trigger();
                           menu->close();
                           visit.done = true;
                       });
}

// The conversation as the client window has it: its font and size, on screen.
void Show(LineView &view)
{
    view.setFont(FixedPitchFont(QStringLiteral("Consolas"), 12));
    view.resize(549, 328);
    view.show();
}

// The log's view or the conversation's, with a small bound.
std::unique_ptr<LineView> ShownView(bool log, qsizetype bound)
{
    std::unique_ptr<LineView> view;
    if (log)
        view = std::make_unique<LogView>(nullptr, bound);
    else
        view = std::make_unique<ConversationView>(nullptr, bound);
    Show(*view);
    return view;
}

int RowsInView(const LineView &view)
{
    return view.viewport()->height() / view.fontMetrics().lineSpacing() + 1;
}

// One row as drawn, scrolled into view first.
QImage RowImage(LineView &view, int row)
{
    QScrollBar *bar = view.verticalScrollBar();
    if (row < bar->value() || row >= bar->value() + RowsInView(view) - 1)
        bar->setValue(row);
    const int height = view.fontMetrics().lineSpacing();
    const QImage all = view.viewport()->grab().toImage();
    return all.copy(0, 4 + (row - bar->value()) * height, view.viewport()->width(), height);
}

// The lines as the design splits a text: at CR, LF or CR LF, no empty last line.
QStringList SplitAtBreaks(const QByteArray &bytes)
{
    QByteArray text = bytes;
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    if (text.endsWith('\n'))
        text.chop(1);
    QStringList lines;
    for (const QByteArray &line : text.split('\n'))
        lines.append(QString::fromUtf8(line));
    return lines;
}

// Whether a character is one the view shows as a mark.
bool Invisible(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Control || category == QChar::Other_Format || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

// How much ink a row holds: per pixel, how far it stands from the back
// towards the ink, from 0 to 1, summed. Rows in other colours compare by
// their glyphs alone.
qreal InkIn(const QImage &row, const QColor &back, const QColor &ink)
{
    const int channel[3] = {ink.red() - back.red(), ink.green() - back.green(), ink.blue() - back.blue()};
    const int widest =
        int(std::max_element(channel, channel + 3, [](int a, int b) { return qAbs(a) < qAbs(b); }) - channel);
    qreal sum = 0;
    for (int y = 0; y < row.height(); ++y)
        for (int x = 0; x < row.width(); ++x)
        {
            const QColor c = row.pixelColor(x, y);
            const int value[3] = {c.red() - back.red(), c.green() - back.green(), c.blue() - back.blue()};
            sum += qBound(0.0, qreal(value[widest]) / channel[widest], 1.0);
        }
    return sum;
}

// Counts the paints a widget gets, until told to stop.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;
    bool counting = true;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (counting && event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// The viewport as it stands on the (offscreen) screen, and as a paint of it all draws it now.
QImage OnScreen(LineView &view)
{
    const QImage window = view.screen()->grabWindow(view.winId()).toImage();
    return window.copy(QRect(view.viewport()->mapTo(&view, QPoint(0, 0)), view.viewport()->size()))
        .convertToFormat(QImage::Format_RGB32);
}
QImage PaintedWhole(LineView &view)
{
    return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Characters the painter is handed for one paint of what is in view.
qint64 PaintOnce(LineView &view)
{
    const qint64 before = view.paintedCharacters();
    view.viewport()->repaint();
    return view.paintedCharacters() - before;
}
} // namespace

class tst_lineview : public QObject
{
    Q_OBJECT

private slots:
    void wrapsEveryByte_data();
    void wrapsEveryByte();
    void measuresALine_data();
    void measuresALine();
    void logScrollsToItsLongestLine_data();
    void logScrollsToItsLongestLine();
    void paintsOnlyTheRowsInView_data();
    void paintsOnlyTheRowsInView();
    void lineBreakFloodStaysCompact();
    void boundDropsOldestLines_data();
    void boundDropsOldestLines();
    void dropKeepsTheReadersPlace_data();
    void dropKeepsTheReadersPlace();
    void selectAndCopyWithTheMouse();
    void cursorMovesAndSelects_data();
    void cursorMovesAndSelects();
    void cursorIsDrawnWithFocus();
    void contextMenuCopies();
    void accessibleTextReadsTheLines_data();
    void accessibleTextReadsTheLines();
    void hostileTextStaysAMessage_data();
    void hostileTextStaysAMessage();
    void hostileLogLinesShowEveryCharacter_data();
    void hostileLogLinesShowEveryCharacter();
    void headingsReadWellAndLeftToRight();
    void readerHearsHeadingsLineByLine();
    void readerOffsetsStepOverHeadingWords();
    void floodIsDrawnOnceAFrame_data();
    void floodIsDrawnOnceAFrame();
    void shapedRowsFollowTheFontAndWidth_data();
    void shapedRowsFollowTheFontAndWidth();
    void asciiRowsDrawAsAnyOther_data();
    void asciiRowsDrawAsAnyOther();
};

// Rows cut a line between whole characters, as QString::fromUtf8 decodes them:
// together the rows are exactly the line; each row holds what fits in the
// view's columns, and is full but the last: the next row's first character
// would not have fitted. Control characters take the columns of their marks.
void tst_lineview::wrapsEveryByte_data()
{
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<int>("times");

    QTest::newRow("ascii") << QByteArray("abcdefghij") << 50;
    QTest::newRow("two-byte characters") << QByteArray("\xc3\xa9") << 300;
    QTest::newRow("three-byte characters") << QByteArray("\xe2\x82\xac") << 300;
    QTest::newRow("surrogate pairs") << QByteArray("\xf0\x9f\x98\x80") << 300;
    QTest::newRow("pairs at odd columns") << QByteArray("a\xf0\x9f\x98\x80") << 200;
    QTest::newRow("malformed bytes") << QByteArray("\xff\xe2\x82x\x80\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xf0\x9f")
                                     << 40;
    QTest::newRow("truncated at the end") << QByteArray("abc") + QByteArray("xyz").repeated(99) + "\xe2\x82" << 1;
    QTest::newRow("NUL and control bytes") << QByteArray("a\0b\x1a\t", 5) << 100;
    QTest::newRow("byte-order marks inside") << QByteArray("x\xef\xbb\xbf") << 200;
    QTest::newRow("marks among letters") << QByteArray("ab\xe2\x80\x8b\xc2\x85xyz") << 60;
    QTest::newRow("combining marks") << QByteArray("e\xcc\x81\xcc\xa3") << 300;
    QTest::newRow("empty line") << QByteArray() << 1;
}

// The width of a whole line, which decides whether it wraps and how far the
// log scrolls sideways: a column for each character, none for a combining mark
// on a letter, and a mark's columns for a control character.
void tst_lineview::measuresALine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("columns");

    QTest::newRow("empty") << QByteArray() << 0;
    QTest::newRow("printable ascii") << QByteArray("Relayed message from 127.0.1.1 to all") << 37;
    QTest::newRow("mark on an ascii letter") << QByteArray("ab e\xcc\x81") << 4;
    QTest::newRow("marks past the drawn ones") << QByteArray("e") + QByteArray("\xcc\x81").repeated(6) << 1;
    QTest::newRow("mark at the start") << QByteArray("\xcc\x81x") << 2;
    QTest::newRow("control after ascii") << QByteArray("ab\x01") << 2 + 8;
    QTest::newRow("mark after a control") << QByteArray("a\x7f\xcc\x81") << 1 + 8 + 1;
    QTest::newRow("wide after ascii") << QByteArray("a\xf0\x9f\x98\x80") << 3;
    QTest::newRow("ascii after utf-8") << QByteArray("\xc3\xa9"
                                                     "abc")
                                       << 4;
    QTest::newRow("control deep in ascii") << QByteArray("0123456789abcdef\x1f"
                                                         "0123456789")
                                           << 26 + 8;
    QTest::newRow("delete deep in ascii") << QByteArray("0123456789abcd\x7f"
                                                        "0123456789")
                                          << 24 + 8;
    QTest::newRow("utf-8 deep in ascii") << QByteArray("0123456789ab\xc3\xa9"
                                                       "0123456789")
                                         << 23;
    QTest::newRow("mark deep in ascii") << QByteArray("0123456789abcdefgh\xcc\x81") << 18;
}

void tst_lineview::measuresALine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, columns);
    QCOMPARE(LineLayout(bytes).end().columns, qsizetype(columns));
    QCOMPARE(LineLayout(bytes).end().bytes, bytes.size());
}

// The log is as wide as its longest line, however the lines came: one at a
// time or many at once, printable ASCII or with marks that take more columns
// than bytes, before or after it was last shown.
void tst_lineview::logScrollsToItsLongestLine_data()
{
    QTest::addColumn<QList<QByteArrayList>>("batches"); // each batch is added, then shown
    QTest::addColumn<int>("longest");

    const QByteArray ascii40 = QByteArray("0123456789").repeated(4);
    const QByteArray marks = QByteArray("a\x01" "b\x02" "c\x03" "d\x04" "e\x05"); // 5 + 5 * 8 columns
    QTest::newRow("ascii") << QList<QByteArrayList>{{"ab", ascii40, "abc"}} << 40;
    QTest::newRow("marks after ascii") << QList<QByteArrayList>{{ascii40, marks, "x"}} << 45;
    QTest::newRow("marks in a later batch") << QList<QByteArrayList>{{ascii40}, {"x", marks}} << 45;
    QTest::newRow("ascii longer later") << QList<QByteArrayList>{{marks}, {"x"}, {ascii40 + ascii40}} << 80;
    QTest::newRow("utf-8 takes fewer columns than bytes")
        << QList<QByteArrayList>{{"abc", QByteArray("\xc3\xa9").repeated(30)}} << 30;
}

void tst_lineview::logScrollsToItsLongestLine()
{
    QFETCH(QList<QByteArrayList>, batches);
    QFETCH(int, longest);
    for (const bool oneAtATime : {true, false})
    {
        LogView log;
        Show(log);
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        // Narrower than any of the lines, so the scroll bar tells the longest.
        const qreal advance = QFontMetricsF(log.font()).horizontalAdvance(QLatin1Char('M'));
        log.resize(int(20 * advance), log.height());
        for (const QByteArrayList &batch : batches)
        {
            if (oneAtATime)
                for (const QByteArray &line : batch)
                    log.addLine({line.left(3), line.mid(3)});
            else
                log.addLines(batch.join('\n'));
            log.refresh();
        }
        const int reach = log.horizontalScrollBar()->maximum() + log.viewport()->width();
        QVERIFY2(reach >= longest * advance && reach <= longest * advance + 16,
                 qPrintable(QStringLiteral("%1 columns reached of %2").arg(reach / advance).arg(longest)));
    }
}

void tst_lineview::wrapsEveryByte()
{
    QFETCH(QByteArray, piece);
    QFETCH(int, times);
    const QByteArray bytes = piece.repeated(times);
    const QString expected = QString::fromUtf8(bytes);

    ConversationView view;
    Show(view);
    view.appendText(bytes);
    const int columns = view.columnsPerRow();
    QVERIFY(columns > 20);

    QCOMPARE(view.lines(), QStringList{expected});
    // Columns a row's runs take, and those of its first character.
    const auto used = [&](int row)
    {
        qsizetype sum = 0;
        for (const LineView::Run &run : view.rowRuns(row))
            sum += run.columns;
        return sum;
    };
    const auto firstWidth = [&](int row)
    {
        const QList<LineView::Run> runs = view.rowRuns(row);
        if (runs.isEmpty())
            return qsizetype(0);
        const LineView::Run &run = runs.first();
        return run.look == LineView::Run::Look::Mark ? run.columns : run.text.at(0).isHighSurrogate() ? 2 : 1;
    };
    QString joined;
    for (int row = 0; row < view.rowCount(); ++row)
    {
        const QString text = view.rowText(row);
        QVERIFY2(!text.isEmpty() || view.rowCount() == 1, qPrintable(QStringLiteral("row %1 is empty").arg(row)));
        QVERIFY2(used(row) <= columns, qPrintable(QStringLiteral("row %1 takes %2").arg(row).arg(used(row))));
        if (row + 1 < view.rowCount())
            QVERIFY2(used(row) + firstWidth(row + 1) > columns,
                     qPrintable(QStringLiteral("row %1 takes %2 of %3").arg(row).arg(used(row)).arg(columns)));
        joined += text;
    }
    QCOMPARE(joined, expected);
}

// One paint hands the painter a screenful of characters at most, whether the
// screen shows one unbroken word, the same bytes as words or many lines, and
// however much was said before.
void tst_lineview::paintsOnlyTheRowsInView_data()
{
    QTest::addColumn<QByteArray>("before"); // lines said earlier
    QTest::addColumn<QByteArray>("text");

    const QByteArray word(262144, 'w');
    QByteArray words = word;
    for (qsizetype i = 7; i < words.size(); i += 8)
        words[i] = ' ';
    QTest::newRow("one unbroken word") << QByteArray() << word;
    QTest::newRow("the same bytes as words") << QByteArray() << words;
    QTest::newRow("the word after 20000 lines") << QByteArray("an earlier line\n").repeated(20000) << word;
    QTest::newRow("20000 short lines") << QByteArray() << QByteArray("short message\n").repeated(20000);
}

void tst_lineview::paintsOnlyTheRowsInView()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, text);

    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    if (!before.isEmpty())
        view.appendText(before);
    view.appendText(text);
    const qint64 screenful = qint64(RowsInView(view) + 1) * view.columnsPerRow();

    // At the end, where the reader follows, then halfway up.
    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    const qint64 atEnd = PaintOnce(view);
    bar->setValue(bar->maximum() / 2);
    const qint64 halfway = PaintOnce(view);
    QVERIFY2(atEnd > 0 && halfway > 0, "nothing was painted");
    QVERIFY2(
        atEnd <= screenful && halfway <= screenful,
        qPrintable(QStringLiteral("%1 and %2 characters for a screen of %3").arg(atEnd).arg(halfway).arg(screenful)));
}

// A line costs its bytes and a few more: line breaks by the hundred thousand
// take a few bytes each, and past the bound the oldest go.
void tst_lineview::lineBreakFloodStaysCompact()
{
#ifndef __GLIBC__
    QSKIP("the heap's bytes in use are read from glibc (mallinfo2)");
#else
    const QByteArray breaks(60000, '\n');
    const qint64 heapBefore = HeapInUse();
    auto view = std::make_unique<ConversationView>();
    for (int i = 0; i < 10; ++i)
        view->appendText(breaks);
    QCOMPARE(view->lineCount(), 600000);
    QCOMPARE(view->droppedLines(), 0);
    const qint64 perLine = (HeapInUse() - heapBefore) / view->lineCount();
    QVERIFY2(perLine <= 16, qPrintable(QStringLiteral("%1 bytes per empty line").arg(perLine)));

    for (int i = 10; i < 60; ++i)
        view->appendText(breaks);
    QVERIFY(view->droppedLines() > 0);
    QVERIFY(view->storedBytes() <= view->byteBound());
    QCOMPARE(view->droppedLines() + view->lineCount() - 1, 60 * 60000);
    const qint64 heap = HeapInUse() - heapBefore;
    QVERIFY2(heap <= 2 * view->byteBound(), qPrintable(QStringLiteral("%1 bytes held").arg(heap)));
#endif
}

// Past the bound the oldest lines go in chunks: the first line says how many
// went, the newest lines stand exactly as added, and what is kept stays near
// the bound rather than far under it.
void tst_lineview::boundDropsOldestLines_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<int>("linesPerCall");

    QTest::newRow("conversation, a line at a time") << false << 1;
    QTest::newRow("conversation, messages of 7 lines") << false << 7;
    QTest::newRow("log, a line at a time") << true << 1;
    QTest::newRow("log, batches larger than the bound") << true << 900;
}

void tst_lineview::boundDropsOldestLines()
{
    QFETCH(bool, log);
    QFETCH(int, linesPerCall);
    constexpr qsizetype Bound = 16 * 1024;
    constexpr int Total = 5040;

    const std::unique_ptr<LineView> view = ShownView(log, Bound);

    QStringList added;
    int drops = 0;
    for (int first = 0; first < Total; first += linesPerCall)
    {
        QByteArray text;
        const int last = std::min(Total, first + linesPerCall);
        for (int i = first; i < last; ++i)
        {
            // Lines of different lengths, some wider than the view.
            const QByteArray line = "line " + QByteArray::number(i) + ' ' + QByteArray((i * 37) % 150, 'x');
            text += line + '\n';
            added += QString::fromLatin1(line);
        }
        const int countBefore = view->lineCount();
        if (log)
            static_cast<LogView *>(view.get())->appendLines(text);
        else
            static_cast<ConversationView *>(view.get())->appendText(text);
        drops += view->lineCount() < countBefore + last - first ? 1 : 0;
        QVERIFY(view->storedBytes() <= Bound);
    }

    const QStringList lines = view->lines();
    const int kept = int(lines.size()) - 1;
    QCOMPARE(view->droppedLines(), Total - kept);
    QCOMPARE(lines.first(), QStringLiteral("(%1 earlier lines dropped)").arg(Total - kept));
    QCOMPARE(lines.mid(1), added.mid(Total - kept));
    QVERIFY2(view->storedBytes() >= Bound / 2, qPrintable(QString::number(view->storedBytes())));
    // Each drop makes room for a quarter of the bound.
    qsizetype stored = 0;
    for (const QString &line : added)
        stored += line.size() + 1 + qsizetype(sizeof(qsizetype));
    QVERIFY2(drops >= 1 && drops <= 1 + stored / (Bound / 5), qPrintable(QStringLiteral("%1 drops").arg(drops)));
    // The rows follow the lines kept: the last row is the newest line's end.
    QVERIFY(added.last().endsWith(view->rowText(view->rowCount() - 1)));
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    if (log)
    {
        // Scrolled sideways, the log reaches the end of its longest line and no further.
        qsizetype longest = 0;
        for (const QString &line : lines)
            longest = std::max(longest, line.size());
        const qreal advance = QFontMetricsF(view->font()).horizontalAdvance(QLatin1Char('M'));
        const int reach = view->horizontalScrollBar()->maximum() + view->viewport()->width();
        QVERIFY2(reach >= longest * advance && reach <= longest * advance + 16, qPrintable(QString::number(reach)));
    }

    view->clear();
    QCOMPARE(view->lineCount(), 0);
    QCOMPARE(view->droppedLines(), 0);
    view->addLines("again\n");
    QCOMPARE(view->lines(), QStringList{"again"});
}

// A reader scrolled up keeps the same row at the top when old lines go; a
// reader at the end stays there.
void tst_lineview::dropKeepsTheReadersPlace_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<bool>("atEnd");

    QTest::newRow("conversation, scrolled up") << false << false;
    QTest::newRow("conversation, at the end") << false << true;
    QTest::newRow("log, scrolled up") << true << false;
    QTest::newRow("log, at the end") << true << true;
}

void tst_lineview::dropKeepsTheReadersPlace()
{
    QFETCH(bool, log);
    QFETCH(bool, atEnd);
    constexpr qsizetype Bound = 32 * 1024;

    const std::unique_ptr<LineView> view = ShownView(log, Bound);
    int next = 0;
    const auto add = [&](int count)
    {
        QByteArray text;
        for (int end = next + count; next < end; ++next)
            text += "line " + QByteArray::number(next) + ' ' + QByteArray((next * 53) % 230, 'y') + '\n';
        view->appendLines(text);
    };

    add(200);
    QCOMPARE(view->droppedLines(), 0);
    QScrollBar *bar = view->verticalScrollBar();
    if (!atEnd)
        bar->setValue(bar->maximum() - 3 * RowsInView(*view));
    const QString top = view->rowText(bar->value());
    for (int round = 0; round < 50 && view->droppedLines() == 0; ++round)
        add(10);
    QVERIFY(view->droppedLines() > 0);

    if (atEnd)
        QCOMPARE(bar->value(), bar->maximum());
    else
        QCOMPARE(view->rowText(bar->value()), top);
}

// The mouse selects from the character under the press to the one under the
// shift-click, also within wrapped lines; a double click selects its whole
// line; select all and copy give exactly the lines, joined by line feeds.
void tst_lineview::selectAndCopyWithTheMouse()
{
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QByteArray wide(3 * 100 + 5, 'w');
    view.appendText("  From 10.0.0.5:");
    view.appendText("first\r\nsecond\rthird\n");
    view.appendText(wide);
    view.appendText("");
    view.appendText("  To 10.0.0.6:");
    view.appendText("gr\xc3\xbc\xc3\x9f"
                    "e");
    const QStringList expected{"  From 10.0.0.5:",
                               "first",
                               "second",
                               "third",
                               QString::fromLatin1(wide),
                               "",
                               "  To 10.0.0.6:",
                               QString::fromUtf8("gr\xc3\xbc\xc3\x9f"
                                                 "e")};
    QCOMPARE(view.lines(), expected);
    QVERIFY(view.rowCount() > view.lineCount() + 1);

    // Row 1 is "first"; row 6 is the third row of the wrapped line, which starts at row 4.
    QWidget *port = view.viewport();
    const int step = view.fontMetrics().lineSpacing();
    const qreal advance = QFontMetricsF(view.font()).horizontalAdvance(QLatin1Char('M'));
    const int columns = view.columnsPerRow();
    QTest::mouseClick(port, Qt::LeftButton, {}, QPoint(1, 4 + step + step / 2));
    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, QPoint(4 + int(3.5 * advance), 4 + 6 * step + step / 2));
    QCOMPARE(view.selectedText(), expected.mid(1, 3).join(QLatin1Char('\n')) + '\n' + wide.left(2 * columns + 3));
    // Shift-clicking back above the press selects from there to the press.
    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, QPoint(4 + int(2.5 * advance), 4 + step / 2));
    QCOMPARE(view.selectedText(), expected.first().mid(2) + '\n');
    QTest::mouseDClick(port, Qt::LeftButton, {}, QPoint(20, 4 + 5 * step + step / 2));
    QCOMPARE(view.selectedText(), expected.at(4));

    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), expected.join(QLatin1Char('\n')));
    QCOMPARE(view.toPlainText(), expected.join(QLatin1Char('\n')));
}

// The text cursor's moves through lines a reader meets: combining marks and
// surrogate pairs pass as one character, a control character as one, wrapped
// rows one at a time, and Shift selects exactly the stored characters.
namespace
{
// The lines both views are given; the third is long enough to wrap to four
// rows in the conversation (its length depends on the row's width).
QStringList CursorLines(int wideLength)
{
    return {QStringLiteral("  From 10.0.0.5:"), QString::fromUtf8("e\xcc\x81te \xf0\x9f\x98\x80 ok"),
            QString(wideLength, QLatin1Char('w')), QStringLiteral("a\tb"), QStringLiteral("last words")};
}
} // namespace

void tst_lineview::cursorMovesAndSelects_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<int>("line"); // where the cursor starts
    QTest::addColumn<int>("unit");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<int>("endLine"); // where it ends: the unit plus endRows wrapped rows
    QTest::addColumn<int>("endUnit");
    QTest::addColumn<int>("endRows");
    QTest::addColumn<QString>("selected"); // "*": every line

    const QString none;
    QTest::newRow("right over a combining mark") << false << 1 << 0 << "Right" << 1 << 2 << 0 << none;
    QTest::newRow("right over a surrogate pair") << true << 1 << 5 << "Right" << 1 << 7 << 0 << none;
    QTest::newRow("left over a surrogate pair") << false << 1 << 7 << "Left" << 1 << 5 << 0 << none;
    QTest::newRow("right over a control character") << true << 3 << 1 << "Right" << 3 << 2 << 0 << none;
    QTest::newRow("right at a line's end") << true << 0 << 16 << "Right" << 1 << 0 << 0 << none;
    QTest::newRow("left at a line's start") << false << 1 << 0 << "Left" << 0 << 16 << 0 << none;
    QTest::newRow("left at the start stays") << false << 0 << 0 << "Left" << 0 << 0 << 0 << none;
    QTest::newRow("down keeps the column") << true << 0 << 3 << "Down Down" << 2 << 3 << 0 << none;
    QTest::newRow("down past a combining mark") << false << 0 << 3 << "Down" << 1 << 4 << 0 << none;
    QTest::newRow("down by wrapped rows") << false << 2 << 3 << "Down Down" << 2 << 3 << 2 << none;
    QTest::newRow("down onto a control character") << true << 2 << 3 << "Down" << 3 << 1 << 0 << none;
    QTest::newRow("up into a wrapped line's last row") << false << 3 << 0 << "Up" << 2 << 0 << 3 << none;
    QTest::newRow("the column kept up and down again") << false << 4 << 9 << "Up Up Down Down" << 4 << 9 << 0 << none;
    QTest::newRow("up on the first row") << true << 0 << 5 << "Up" << 0 << 0 << 0 << none;
    QTest::newRow("page down past the end") << false << 0 << 0 << "PgDown" << 4 << 10 << 0 << none;
    QTest::newRow("page up past the start") << true << 4 << 10 << "PgUp" << 0 << 0 << 0 << none;
    QTest::newRow("end") << false << 1 << 3 << "End" << 1 << 10 << 0 << none;
    QTest::newRow("home") << true << 1 << 3 << "Home" << 1 << 0 << 0 << none;
    QTest::newRow("ctrl+end") << false << 1 << 3 << "Ctrl+End" << 4 << 10 << 0 << none;
    QTest::newRow("ctrl+home") << true << 4 << 3 << "Ctrl+Home" << 0 << 0 << 0 << none;
    QTest::newRow("ctrl+right to the next word") << true << 4 << 0 << "Ctrl+Right" << 4 << 5 << 0 << none;
    QTest::newRow("ctrl+left to the word's start") << false << 4 << 10 << "Ctrl+Left" << 4 << 5 << 0 << none;
    QTest::newRow("shift+right selects graphemes")
        << false << 1 << 0 << "Shift+Right Shift+Right" << 1 << 3 << 0 << QString::fromUtf8("e\xcc\x81t");
    QTest::newRow("shift+down copies a tab as a tab")
        << true << 3 << 0 << "Shift+Down" << 4 << 0 << 0 << QStringLiteral("a\tb\n");
    QTest::newRow("shift+left over the line break") << false << 1 << 0 << "Shift+Left" << 0 << 16 << 0 << "\n";
    QTest::newRow("shift back to the anchor") << true << 1 << 2 << "Shift+Right Shift+Left" << 1 << 2 << 0 << none;
    QTest::newRow("a move without shift drops the selection")
        << false << 1 << 0 << "Shift+Right Right" << 1 << 3 << 0 << none;
    QTest::newRow("shift+end then shift+ctrl+end")
        << true << 3 << 1 << "Shift+End Shift+Ctrl+End" << 4 << 10 << 0 << QStringLiteral("\tb\nlast words");
    QTest::newRow("shift+ctrl+home") << false << 1 << 2 << "Shift+Ctrl+Home" << 0 << 0 << 0
                                     << QStringLiteral("  From 10.0.0.5:\ne\u0301");
    QTest::newRow("ctrl+a") << false << 1 << 3 << "Ctrl+A" << 4 << 10 << 0 << "*";
}

void tst_lineview::cursorMovesAndSelects()
{
    QFETCH(bool, log);
    QFETCH(int, line);
    QFETCH(int, unit);
    QFETCH(QString, keys);
    QFETCH(int, endLine);
    QFETCH(int, endUnit);
    QFETCH(int, endRows);
    QFETCH(QString, selected);

    const std::unique_ptr<LineView> view = ShownView(log, 1024 * 1024);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    const int columns = view->columnsPerRow();
    const QStringList lines = CursorLines(log ? 300 : 3 * columns + 5);
    view->appendLines(lines.join(QLatin1Char('\n')).toUtf8());
    QCOMPARE(view->lines(), lines);
    if (!log)
        QCOMPARE(view->rowCount(), lines.size() + 3);

    view->selectRange(view->offsetOfLine(line) + unit, view->offsetOfLine(line) + unit);
    for (const QString &key : keys.split(QLatin1Char(' ')))
        QTest::keySequence(view.get(), QKeySequence::fromString(key));

    const qint64 expected = view->offsetOfLine(endLine) + endUnit + endRows * columns;
    QCOMPARE(view->cursorOffset(), expected);
    QVERIFY(!view->cursorRect().isEmpty());
    const QString chosen = selected == "*" ? view->toPlainText() : selected;
    QCOMPARE(view->selectedText(), chosen);

    // A reader is told the same: the cursor, the line it stands on, the selection.
    QAccessibleTextInterface *reader = QAccessible::queryAccessibleInterface(view.get())->textInterface();
    QCOMPARE(reader->cursorPosition(), int(expected));
    int start = -1;
    int end = -1;
    QCOMPARE(reader->textAtOffset(int(expected), QAccessible::LineBoundary, &start, &end), lines.at(endLine));
    QCOMPARE(reader->selectionCount(), chosen.isEmpty() ? 0 : 1);
    if (!chosen.isEmpty())
    {
        reader->selection(0, &start, &end);
        QCOMPARE(reader->text(start, end), chosen);
    }

    // Copy puts the stored characters on the clipboard, and nothing when nothing is selected.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keySequence(view.get(), QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), chosen.isEmpty() ? QStringLiteral("before") : chosen);
}

// With the focus, the view draws its cursor where the cursor stands and a
// frame in the selection colour; without it, neither.
void tst_lineview::cursorIsDrawnWithFocus()
{
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowActive(&view));
    view.appendText("first line");
    view.appendText("second");
    view.clearFocus();
    const QRect cursor = view.cursorRect();
    QVERIFY(!cursor.isEmpty());
    const QColor text = view.palette().color(QPalette::Text);
    const QColor frame = view.palette().color(QPalette::Highlight);
    const auto at = [&](QPoint point) { return view.viewport()->grab().toImage().pixelColor(point); };
    const QPoint edge(0, view.viewport()->height() / 2);
    QVERIFY(at(cursor.center()) != text);
    QVERIFY(at(edge) != frame);

    view.setFocus();
    QTRY_VERIFY(view.hasFocus());
    QCOMPARE(at(cursor.center()), text);
    QCOMPARE(at(edge), frame);

    // It moves with the keys: one character right, one row down.
    const int advance = qRound(QFontMetricsF(view.font()).horizontalAdvance(QLatin1Char('M')));
    QTest::keyClick(&view, Qt::Key_Right);
    QVERIFY(qAbs(view.cursorRect().left() - cursor.left() - advance) <= 1);
    QCOMPARE(at(view.cursorRect().center()), text);
    QTest::keyClick(&view, Qt::Key_Down);
    QCOMPARE(view.cursorRect().top(), cursor.top() + view.fontMetrics().lineSpacing());

    // A selection within a row is drawn in the selection colour from where it starts, not before.
    QTest::keyClick(&view, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(view.selectedText(), QStringLiteral("econd"));
    const QPoint before(cursor.left() + advance / 2, view.cursorRect().top() + 1);
    const QPoint inside(cursor.left() + 3 * advance + advance / 2, before.y());
    QCOMPARE(at(before), view.palette().color(QPalette::Base));
    QCOMPARE(at(inside), view.palette().color(QPalette::Highlight));
}

// The context menu, from Shift+F10 or the Menu key, opens at the cursor and
// offers Copy (only with a selection) and Select All.
void tst_lineview::contextMenuCopies()
{
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowActive(&view));
    view.appendText("one \x01 two");
    view.setFocus();
    QTest::keySequence(&view, QKeySequence(QStringLiteral("Shift+End")));
    QCOMPARE(view.selectedText(), QString::fromUtf8("one \x01 two"));

    for (const bool menuKey : {false, true})
    {
        QApplication::clipboard()->clear();
        MenuVisit visit;
        VisitNextMenu(&view, visit, Take::First);
        if (menuKey)
        {
            // As the platform turns the Menu key into a context menu event.
            QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(1, 1),
                                    view.viewport()->mapToGlobal(QPoint(1, 1)));
            QApplication::sendEvent(view.viewport(), &event);
        }
        else
            QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
        QTRY_VERIFY(visit.done);
        QCOMPARE(visit.seen, (QStringList{"&Copy", "Select &All"}));
        QCOMPARE(QApplication::clipboard()->text(), QString::fromUtf8("one \x01 two"));
        QCOMPARE(visit.where, view.viewport()->mapToGlobal(view.cursorRect().bottomLeft()));
    }

    // Without a selection Copy is off; Select All selects.
    QTest::keyClick(&view, Qt::Key_Home);
    MenuVisit visit;
    VisitNextMenu(&view, visit, Take::Last);
    QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(visit.done);
    QCOMPARE(visit.seen, (QStringList{"&Copy (off)", "Select &All"}));
    QCOMPARE(view.selectedText(), view.toPlainText());
}

// Assistive technology reads the lines as one text joined by LF: any stretch
// of it, the line at an offset, the selection, and where a character is drawn.
// Also after the oldest lines were dropped, when the offsets all move.
void tst_lineview::accessibleTextReadsTheLines_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<int>("extraLines"); // enough to pass the bound, or none

    QTest::newRow("conversation") << false << 0;
    QTest::newRow("conversation past its bound") << false << 3000;
    QTest::newRow("log") << true << 0;
    QTest::newRow("log past its bound") << true << 3000;
}

void tst_lineview::accessibleTextReadsTheLines()
{
    QFETCH(bool, log);
    QFETCH(int, extraLines);

    const std::unique_ptr<LineView> view = ShownView(log, 64 * 1024);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    QByteArray text;
    for (int i = 0; i < extraLines; ++i)
        text += "earlier line " + QByteArray::number(i) + ' ' + QByteArray(i % 90, '-') + '\n';
    text += "  From 10.0.0.5:\n"
            "gr\xc3\xbc\xc3\x9f"
            "e \xf0\x9f\x98\x80 and more\n" +
            QByteArray(300, 'w') + "\n\nlast words\n";
    view->appendLines(text);
    QCOMPARE(view->droppedLines() > 0, extraLines > 0);

    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(view.get());
    QVERIFY(iface);
    QAccessibleTextInterface *reader = iface->textInterface();
    QVERIFY(reader);
    QVERIFY(iface->state().readOnly && iface->state().multiLine);
    const QString plain = view->toPlainText();
    const int count = reader->characterCount();
    QCOMPARE(count, plain.size());
    for (int start = 0; start <= count; start += 13)
        for (const int length : {0, 1, 5, 120})
            QCOMPARE(reader->text(start, start + length), plain.mid(start, length));

    // Line by line, forwards from the first and backwards from the last.
    const QStringList lines = view->lines();
    int start = -1;
    int end = -1;
    QCOMPARE(reader->textAtOffset(0, QAccessible::LineBoundary, &start, &end), lines.first());
    for (int i = 1; i < lines.size(); ++i)
    {
        const int before = start;
        QCOMPARE(reader->textAfterOffset(before, QAccessible::LineBoundary, &start, &end), lines[i]);
        QCOMPARE(end - start, lines[i].size());
        QCOMPARE(reader->text(start, end), lines[i]);
    }
    QCOMPARE(reader->textAfterOffset(start, QAccessible::LineBoundary, &start, &end), QString());
    reader->textAtOffset(count, QAccessible::LineBoundary, &start, &end);
    QCOMPARE(end, count);
    QCOMPARE(reader->textBeforeOffset(count, QAccessible::LineBoundary, &start, &end), lines[lines.size() - 2]);

    // Selecting offsets selects exactly those characters, and the cursor
    // stands at the end; select all is every offset.
    const int last = int(lines.size()) - 1;
    const int from = int(view->offsetOfLine(last - 3)) + 1;
    reader->setSelection(0, from, from + lines[last - 3].size() + 2);
    QCOMPARE(view->selectedText(), plain.mid(from, lines[last - 3].size() + 2));
    QCOMPARE(reader->cursorPosition(), from + lines[last - 3].size() + 2);
    reader->setCursorPosition(from);
    QCOMPARE(reader->selectionCount(), 0);
    QCOMPARE(reader->cursorPosition(), from);
    QTest::keySequence(view.get(), QKeySequence::SelectAll);
    QCOMPARE(reader->selectionCount(), 1);
    reader->selection(0, &start, &end);
    QCOMPARE(start, 0);
    QCOMPARE(end, count);

    // Where the last lines' characters are drawn leads back to them, on
    // wrapped rows too.
    for (int offset = int(view->offsetOfLine(last - 4)); offset < count; offset += 7)
    {
        const QRect cell = reader->characterRect(offset);
        QVERIFY2(!cell.isEmpty(), qPrintable(QString::number(offset)));
        QCOMPARE(reader->offsetAtPoint(cell.center()), offset);
    }
}

// Texts a peer can send to pass for a heading or for another line, or to hide
// text: after a line break, as the whole text, with bidi controls, zero-width
// characters, a run of tabs, control bytes and a tall stack of combining marks.
void HostileTexts()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("From heading after a line break") << QByteArray("hi\n  From 127.0.0.9:");
    QTest::newRow("To heading after CR LF") << QByteArray("hi\r\n  To 127.0.0.9:");
    QTest::newRow("heading as the whole text") << QByteArray("  From 127.0.0.9:");
    QTest::newRow("heading as a reader reads it") << QByteArray("Heading:   From 127.0.0.9:");
    QTest::newRow("reader's own address after CR") << QByteArray("ok\r  From 127.0.1.3:");
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae:9.0.0.721 morF  ");
    QTest::newRow("isolates around an address") << QByteArray("  From \xe2\x81\xa6"
                                                              "127.0.0.9\xe2\x81\xa9:\xe2\x81\xa7x");
    QTest::newRow("override inside an address") << QByteArray("  From 127.0\xe2\x80\xae.0.9:");
    QTest::newRow("zero-width characters") << QByteArray("127.0\xe2\x80\x8b.0.9 \xe2\x80\x8d\xe2\x80\x8c"
                                                         "a\xef\xbb\xbf"
                                                         "b\xc2\xad"
                                                         "c\xe2\x81\xa0");
    QTest::newRow("run of tabs") << QByteArray(100, '\t') + "still in sight";
    QTest::newRow("control bytes") << QByteArray("\x1b[2J\x7f\0\x08\xc2\x85\xc2\x9b", 11);
    QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8"
                                                                 "b\xe2\x80\xa9"
                                                                 "c");
    QTest::newRow("10000 combining marks") << "a" + QByteArray("\xcc\x81\xcc\x96").repeated(5000) + "z";
}

void tst_lineview::hostileTextStaysAMessage_data()
{
    HostileTexts();
}

// Whatever a message holds, it is kept whole (stored, read by assistive
// technology, copied), its lines are drawn and reported as message lines,
// never as headings, its control and format characters are drawn as marks
// within the row, and nothing of it reaches the lines around it.
void tst_lineview::hostileTextStaysAMessage()
{
    QFETCH(QByteArray, text);
    const QByteArray from = "  From 127.0.0.9:";
    const QByteArray to = "  To 127.0.0.9:";

    // The same conversation with a harmless message in the hostile one's place.
    ConversationView view;
    ConversationView reference;
    for (ConversationView *v : {&view, &reference})
    {
        Show(*v);
        v->resize(549, 700);
        v->appendHeading(from);
        v->appendText(v == &view ? text : QByteArray("x"));
        v->appendText("after");
        v->appendHeading(to);
    }
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QStringList message = SplitAtBreaks(text);
    const QStringList expected = QStringList{from} + message + QStringList{"after", to};
    const int last = int(expected.size()) - 1;

    // Every character kept, for the eye, the reader and the clipboard. A
    // reader reads "Heading: " before each heading and before no message
    // line: one that would begin so reads after "Message: ".
    QCOMPARE(view.lines(), expected);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(iface && iface->textInterface());
    QAccessibleTextInterface *reader = iface->textInterface();
    int start = 0;
    int end = 0;
    QStringList read;
    for (int line = 0; line <= last; ++line)
    {
        const QString heard =
            reader->textAtOffset(int(view.textOffsetOfLine(line)), QAccessible::LineBoundary, &start, &end);
        QCOMPARE(start, int(view.offsetOfLine(line)));
        if (line == 0 || line == last)
            QCOMPARE(heard, "Heading: " + expected[line]);
        else
            QVERIFY2((heard == expected[line] || heard == "Message: " + expected[line]) &&
                         !heard.startsWith(QLatin1String("heading"), Qt::CaseInsensitive),
                     qPrintable(QStringLiteral("line %1 reads %2").arg(line).arg(heard)));
        read += heard;
    }
    QCOMPARE(reader->text(0, reader->characterCount()), read.join(QLatin1Char('\n')));
    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), expected.join(QLatin1Char('\n')));
    view.selectLines(-1, -1);

    // Only the lines added as headings are headings, drawn and reported so.
    for (int line = 0; line <= last; ++line)
    {
        const bool heading = line == 0 || line == last;
        QCOMPARE(view.isHeading(line), heading);
        const QString attributes = reader->attributes(int(view.offsetOfLine(line)), &start, &end);
        QVERIFY2(attributes.contains(heading ? "font-weight:700" : "font-weight:400"), qPrintable(attributes));
        const int firstRow = view.firstRowOfLine(line);
        const int rows = (line < last ? view.firstRowOfLine(line + 1) : view.rowCount()) - firstRow;
        for (int row = firstRow; row < firstRow + rows; ++row)
            for (const LineView::Run &run : view.rowRuns(row))
                QVERIFY2((run.look == LineView::Run::Look::Heading) ==
                             (heading && run.look != LineView::Run::Look::Mark),
                         qPrintable(QStringLiteral("line %1: %2").arg(line).arg(run.text)));
    }
    // A message line with a heading's very text is drawn unlike that heading.
    const QImage fromHeading = RowImage(view, 0);
    const QImage toHeading = RowImage(view, view.firstRowOfLine(last));
    for (int line = 1; line < last - 1; ++line)
        if (expected[line].toUtf8() == from || expected[line].toUtf8() == to)
            QVERIFY2(RowImage(view, view.firstRowOfLine(line)) !=
                         (expected[line].toUtf8() == from ? fromHeading : toHeading),
                     qPrintable(QStringLiteral("line %1 looks like a heading").arg(line)));

    // The lines around the message are drawn exactly as around a harmless one:
    // no direction, override or stack of marks reaches them.
    QCOMPARE(fromHeading, RowImage(reference, 0));
    QCOMPARE(RowImage(view, view.firstRowOfLine(last - 1)), RowImage(reference, reference.firstRowOfLine(2)));
    QCOMPARE(RowImage(view, view.firstRowOfLine(last)), RowImage(reference, reference.firstRowOfLine(3)));

    // Control and format characters are drawn as marks, in order, within the
    // row; every other character is drawn, but for marks stacked past a few;
    // a row is filled before the next one starts.
    QStringList marks;
    QString kept;
    for (const QString &line : message)
        for (qsizetype i = 0; i < line.size(); ++i)
        {
            const char32_t c =
                line.at(i).isHighSurrogate() ? QChar::surrogateToUcs4(line[i], line[i + 1]) : line[i].unicode();
            if (Invisible(c))
                marks += QStringLiteral("<U+%1>").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
        }
    QStringList drawnMarks;
    QString drawnText;
    qint64 drawnCharacters = 0;
    const int columns = view.columnsPerRow();
    QList<int> lineStarts;
    for (int line = 1; line < last - 1; ++line)
        lineStarts += view.firstRowOfLine(line);
    const int messageRows = view.firstRowOfLine(last - 1) - 1;
    for (int row = 1; row <= messageRows; ++row)
    {
        // The last row of a line need not be full.
        const bool lineGoesOn =
            row < messageRows && std::find(lineStarts.begin(), lineStarts.end(), row + 1) == lineStarts.end();
        qsizetype used = 0;
        for (const LineView::Run &run : view.rowRuns(row))
        {
            QVERIFY(run.column >= used && run.column + run.columns <= columns);
            used = run.column + run.columns;
            drawnCharacters += run.text.size();
            if (run.look == LineView::Run::Look::Mark)
                drawnMarks += run.text;
            else
                drawnText += run.text;
        }
        if (lineGoesOn)
            QVERIFY2(used > columns - 10, qPrintable(QStringLiteral("row %1 holds %2 columns").arg(row).arg(used)));
    }
    QCOMPARE(drawnMarks, marks);
    for (const QChar c : drawnText)
        QVERIFY2(!Invisible(c.unicode()), qPrintable(QString::number(c.unicode(), 16)));
    QVERIFY2(drawnCharacters <= qint64(messageRows) * columns,
             qPrintable(QStringLiteral("%1 characters drawn in %2 rows").arg(drawnCharacters).arg(messageRows)));
    // A mark is drawn, in its colour, where its characters stand.
    if (!marks.isEmpty())
    {
        const auto hasMark = [&](int row)
        {
            const QList<LineView::Run> runs = view.rowRuns(row);
            return std::any_of(runs.begin(), runs.end(),
                               [](const LineView::Run &r) { return r.look == LineView::Run::Look::Mark; });
        };
        int row = 1;
        while (row < messageRows && !hasMark(row))
            ++row;
        const QImage drawn = RowImage(view, row);
        const QColor ink = view.colors().markText;
        bool inked = false;
        for (int y = 0; y < drawn.height() && !inked; ++y)
            for (int x = 0; x < drawn.width() && !inked; ++x)
                inked = QColor(drawn.pixel(x, y)) == ink;
        QVERIFY2(inked, "no mark drawn in the marks' colour");
    }
}

void tst_lineview::hostileLogLinesShowEveryCharacter_data()
{
    HostileTexts();
}

// The log draws the same texts the same way, scrolled sideways: every
// character kept and reachable, marks for control and format characters, and
// the next line drawn as it would be anyway.
void tst_lineview::hostileLogLinesShowEveryCharacter()
{
    QFETCH(QByteArray, text);
    text.replace('\r', "\\r");
    text.replace('\n', "\\n");
    const QByteArray line = "Relayed message from 127.0.1.5 to " + text;

    LogView log;
    LogView reference;
    Show(log);
    Show(reference);
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.appendLines(line + "\nQuillet client with IP=127.0.1.6 connected\n");
    reference.appendLines("x\nQuillet client with IP=127.0.1.6 connected\n");

    QCOMPARE(log.lines(), (QStringList{QString::fromUtf8(line), "Quillet client with IP=127.0.1.6 connected"}));
    QCOMPARE(RowImage(log, 1), RowImage(reference, 1));
    qsizetype columns = 0;
    QString drawn;
    for (const LineView::Run &run : log.rowRuns(0))
    {
        QVERIFY(run.column == columns);
        columns += run.columns;
        if (run.look == LineView::Run::Look::Mark)
            QVERIFY(run.text.startsWith("<U+"));
        else
            drawn += run.text;
    }
    for (const QChar c : drawn)
        QVERIFY2(!Invisible(c.unicode()), qPrintable(QString::number(c.unicode(), 16)));
    // Scrolled to its end, the log shows the line's last columns.
    const qreal advance = QFontMetricsF(log.font()).horizontalAdvance(QLatin1Char('M'));
    const int reach = log.horizontalScrollBar()->maximum() + log.viewport()->width();
    QVERIFY2(reach >= columns * advance,
             qPrintable(QStringLiteral("%1 of %2 columns").arg(reach / advance).arg(columns)));
}

// Headings: bold at the regular pitch, colours that read well, an address
// that reads left to right whatever its characters, and a screen reader
// told so.
void tst_lineview::headingsReadWellAndLeftToRight()
{
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.appendHeading("  From \xd7\x90\xd7\x91:"); // alef, bet
    view.appendHeading("  From \xd7\x90:");
    view.appendText("  From \xd7\x90\xd7\x91:");
    view.appendText("  From \xd7\x90:");
    view.appendHeading("  From 127.0.0.9:");
    view.appendText("  From 127.0.0.9:");

    const QFont bold = view.headingFont();
    QVERIFY(bold.bold());
    const qreal advance = QFontMetricsF(view.font()).horizontalAdvance(QLatin1Char('M'));
    QVERIFY(qAbs(QFontMetricsF(bold).horizontalAdvance(QStringLiteral("M").repeated(40)) - 40 * advance) < 1);
    const LineView::Colors colours = view.colors();
    const QColor base = view.palette().color(QPalette::Base);
    const auto contrast = [](const QColor &a, const QColor &b)
    {
        const auto luminance = [](const QColor &c)
        {
            const auto ch = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
        };
        const qreal la = luminance(a);
        const qreal lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    };
    QVERIFY(colours.headingBack != base && colours.markBack != base);
    QVERIFY2(contrast(colours.headingText, colours.headingBack) >= 4.5, "heading text");
    QVERIFY2(contrast(colours.markText, colours.markBack) >= 4.5, "marks");
    QVERIFY(colours.headingText != view.palette().color(QPalette::Text));

    // Drawn bold: the heading's glyphs take more ink than the same text drawn
    // as a message line, each row measured against its own colours.
    const qreal headingInk = InkIn(RowImage(view, 4), colours.headingBack, colours.headingText);
    const qreal lineInk = InkIn(RowImage(view, 5), base, view.palette().color(QPalette::Text));
    QVERIFY(lineInk > 0);
    QVERIFY2(headingInk > 1.2 * lineInk,
             qPrintable(QStringLiteral("heading %1, line %2").arg(headingInk).arg(lineInk)));

    // The alef stands in the same column whether the bet follows it or not.
    const int column = 7;
    const QRect cell(qRound(4 + column * advance), 0, qRound(advance), view.fontMetrics().lineSpacing());
    QCOMPARE(RowImage(view, 0).copy(cell), RowImage(view, 1).copy(cell));
    // In a message line the letters take the right-to-left order of their script.
    QVERIFY(RowImage(view, 2).copy(cell) != RowImage(view, 3).copy(cell));

    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&view);
    QAccessibleTextInterface *reader = iface->textInterface();
    int start = -1;
    int end = -1;
    // The words read before the heading are of its bold run.
    const QString heading = reader->attributes(int(view.textOffsetOfLine(0)) + 3, &start, &end);
    QVERIFY2(heading.contains("font-weight:700") && heading.contains(QStringLiteral("color:rgb(%1,%2,%3)")
                                                                         .arg(colours.headingText.red())
                                                                         .arg(colours.headingText.green())
                                                                         .arg(colours.headingText.blue())),
             qPrintable(heading));
    QCOMPARE(start, 0);
    QCOMPARE(end, int(view.textOffsetOfLine(0) + view.line(0).size()));
    const QString message = reader->attributes(int(view.offsetOfLine(2)) + 3, &start, &end);
    QVERIFY2(message.contains("font-weight:400"), qPrintable(message));
    QCOMPARE(start, int(view.offsetOfLine(2)));
}

namespace
{
// Two headings and, between them, messages that take a heading's text and
// the words a reader reads before a heading.
void AddForgedHeadings(ConversationView &view)
{
    view.appendHeading("  From 10.0.0.5:");
    view.appendText("hello");
    view.appendText("  From 10.0.0.5:");
    view.appendText("Heading:   From 10.0.0.5:");
    view.appendHeading("  To 10.0.0.7:");
    view.appendText("x");
}
} // namespace

// Line by line, as a screen reader reads the line the cursor moves to: a
// heading after "Heading: ", a message that takes a heading's text as it is,
// and one that takes the reader's words after "Message: ". The eye and the
// clipboard get the stored characters only.
void tst_lineview::readerHearsHeadingsLineByLine()
{
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    AddForgedHeadings(view);
    QAccessibleTextInterface *reader = QAccessible::queryAccessibleInterface(&view)->textInterface();

    const QStringList heard{"Heading:   From 10.0.0.5:", "hello",
                            "  From 10.0.0.5:",          "Message: Heading:   From 10.0.0.5:",
                            "Heading:   To 10.0.0.7:",   "x"};
    QStringList read;
    int start = -1;
    int end = -1;
    view.setFocus();
    QTest::keySequence(&view, QKeySequence::MoveToStartOfDocument);
    for (int line = 0; line < heard.size(); ++line)
    {
        read += reader->textAtOffset(reader->cursorPosition(), QAccessible::LineBoundary, &start, &end);
        QTest::keyClick(&view, Qt::Key_Down);
    }
    QCOMPARE(read, heard);
    QCOMPARE(reader->text(0, reader->characterCount()), heard.join(QLatin1Char('\n')));
    QCOMPARE(view.lines(), (QStringList{"  From 10.0.0.5:", "hello",
                                        "  From 10.0.0.5:", "Heading:   From 10.0.0.5:", "  To 10.0.0.7:", "x"}));
    QApplication::clipboard()->clear();
    QTest::keySequence(&view, QKeySequence::SelectAll);
    QTest::keySequence(&view, QKeySequence::Copy);
    QCOMPARE(QApplication::clipboard()->text(), view.toPlainText());
}

// The cursor and the selection stand between stored characters: an offset a
// reader gives within the words before a heading stands at the heading's
// first character, and where those words are drawn is where that character is.
void tst_lineview::readerOffsetsStepOverHeadingWords()
{
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    AddForgedHeadings(view);
    QAccessibleTextInterface *reader = QAccessible::queryAccessibleInterface(&view)->textInterface();
    const int to = 4; // the "  To" heading
    const int words = int(view.offsetOfLine(to));
    const int first = int(view.textOffsetOfLine(to));
    QCOMPARE(first - words, 9);

    reader->setCursorPosition(words + 2);
    QCOMPARE(reader->cursorPosition(), first);
    int start = -1;
    int end = -1;
    QCOMPARE(reader->textAtOffset(reader->cursorPosition(), QAccessible::CharBoundary, &start, &end), " ");
    QCOMPARE(reader->characterRect(words + 2), reader->characterRect(first));
    QCOMPARE(reader->offsetAtPoint(reader->characterRect(first).center()), first);

    // The heading selected whole reads, and copies, as its stored characters.
    view.selectLines(to, to);
    QCOMPARE(reader->selectionCount(), 1);
    reader->selection(0, &start, &end);
    QCOMPARE(start, first);
    QCOMPARE(reader->text(start, end), QStringLiteral("  To 10.0.0.7:"));
    QCOMPARE(view.selectedText(), QStringLiteral("  To 10.0.0.7:"));
    // A selection a reader makes from within those words starts at the heading.
    reader->setSelection(0, words + 3, int(view.textOffsetOfLine(to + 1)) + 1);
    QCOMPARE(view.selectedText(), QStringLiteral("  To 10.0.0.7:\nx"));
    reader->selection(0, &start, &end);
    QCOMPARE(start, first);
    QCOMPARE(end, reader->characterCount());
}

void tst_lineview::floodIsDrawnOnceAFrame_data()
{
    QTest::addColumn<bool>("headings"); // each message under a heading of its own, as from two senders in turn
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("spacingMs"); // between arrivals
    QTest::addColumn<bool>("focused");  // the keyboard's frame drawn round the view
    QTest::newRow("one sender") << false << 400 << 0 << false;
    QTest::newRow("two senders in turn") << true << 400 << 0 << false;
    QTest::newRow("a few, below the first line") << false << 5 << 0 << false;
    // A few rows a frame: the rows drawn before move up, the new ones are drawn.
    QTest::newRow("a trickle, one sender") << false << 60 << 5 << false;
    QTest::newRow("a trickle, two senders") << true << 60 << 5 << false;
    QTest::newRow("a trickle, the view focused") << false << 60 << 5 << true;
}

// Messages that come each in a turn of the event loop of its own, as reads
// do, are drawn at most once a frame, never once a message; when they stop,
// the screen shows the last of them, every row as a paint of it all draws
// it, though each paint drew only the rows that came and moved the rest up.
void tst_lineview::floodIsDrawnOnceAFrame()
{
    QFETCH(bool, headings);
    QFETCH(int, messages);
    QFETCH(int, spacingMs);
    QFETCH(bool, focused);
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    if (focused)
    {
        view.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&view));
        view.setFocus();
        QTRY_VERIFY(view.hasFocus());
    }
    view.appendText("before the flood");
    QTRY_VERIFY(!view.refreshPending());

    PaintCounter counter(view.viewport());
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer arrivals;
    arrivals.setInterval(spacingMs);
    connect(&arrivals, &QTimer::timeout,
            [&]
            {
                const QByteArray text = "message " + QByteArray::number(sent);
                if (headings)
                    view.appendMessage("  From 127.0.0." + QByteArray::number(2 + sent % 2) + ':', text);
                else
                    view.appendText(text);
                if (++sent == messages)
                    arrivals.stop();
            });
    arrivals.start();
    QTRY_COMPARE(sent, messages);
    const qint64 took = clock.elapsed();
    QTRY_VERIFY(!view.refreshPending());
    counter.counting = false;
    // A frame's paint, the one at the start, and the last one after the flood.
    const qint64 most = took / view.frameMs() + 3;
    QVERIFY2(counter.paints >= 1 && counter.paints <= most,
             qPrintable(QStringLiteral("%1 paints for %2 messages in %3 ms, frames of %4 ms")
                            .arg(counter.paints)
                            .arg(messages)
                            .arg(took)
                            .arg(view.frameMs())));

    QScrollBar *bar = view.verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    QCOMPARE(view.rowText(view.rowCount() - 1), QStringLiteral("message %1").arg(messages - 1));
    QTRY_COMPARE(OnScreen(view), PaintedWhole(view));
    // A reader who goes back a few rows sees them as a paint of it all draws them.
    bar->setValue(bar->value() - 3);
    QTRY_COMPARE(OnScreen(view), PaintedWhole(view));
}

void tst_lineview::shapedRowsFollowTheFontAndWidth_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("reshaped");
    QTest::newRow("nothing") << "nothing" << false;
    QTest::newRow("italic, the same pitch") << "italic" << true;
    QTest::newRow("a pixel wider, the same columns") << "wider" << true;
    QTest::newRow("narrower, wrapped anew") << "narrower" << true;
}

// A row drawn again with the same text, font and width keeps the glyphs it
// was laid out in; a change of font or width lays the rows out anew, and
// the view then looks as one that never drew before.
void tst_lineview::shapedRowsFollowTheFontAndWidth()
{
    QFETCH(QString, change);
    QFETCH(bool, reshaped);

    QByteArray text;
    for (int i = 0; i < 40; ++i)
        text += "line " + QByteArray::number(i) + (i % 3 ? " plain words that wrap when the view is narrow\n"
                                                           : " caf\xc3\xa9 \xd7\x90\xd7\x91 and a tab\there\n");
    const auto fill = [&](ConversationView &view)
    {
        view.appendHeading("  From 127.0.0.2:");
        view.appendText(text);
        view.refresh();
    };
    ConversationView view;
    Show(view);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    fill(view);
    view.viewport()->repaint();
    const qint64 before = view.shapedTexts();
    QVERIFY(before > 0);
    const int columns = view.columnsPerRow();
    if (change == QLatin1String("italic"))
    {
        QFont italic = view.font();
        italic.setItalic(true);
        view.setFont(italic);
        QCOMPARE(view.columnsPerRow(), columns);
    }
    else if (change == QLatin1String("wider"))
    {
        view.resize(view.width() + 1, view.height());
        QCOMPARE(view.columnsPerRow(), columns);
    }
    else if (change == QLatin1String("narrower"))
    {
        view.resize(view.width() - 150, view.height());
        QVERIFY(view.columnsPerRow() < columns);
    }
    view.viewport()->repaint();
    QCOMPARE(view.shapedTexts() > before, reshaped);

    ConversationView fresh;
    fresh.setFont(view.font());
    fresh.resize(view.size());
    fresh.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fresh));
    fill(fresh);
    QCOMPARE(fresh.shapedTexts(), 0);
    // Its scroll bar shown, as the other's.
    QTRY_COMPARE(fresh.viewport()->size(), view.viewport()->size());
    QCOMPARE(fresh.verticalScrollBar()->value(), view.verticalScrollBar()->value());
    QCOMPARE(PaintedWhole(view), PaintedWhole(fresh));
}

void tst_lineview::asciiRowsDrawAsAnyOther_data()
{
    QTest::addColumn<bool>("log");
    QTest::addColumn<int>("sideways"); // pixels scrolled sideways (the log)
    QTest::newRow("conversation, wrapped") << false << 0;
    QTest::newRow("log") << true << 0;
    QTest::newRow("log, scrolled sideways") << true << 150;
}

// Lines of printable ASCII are cut into rows and drawn by counting bytes; a
// line drawn so looks as it does when the same text is walked character by
// character, as every line before one that is not plain ASCII is.
void tst_lineview::asciiRowsDrawAsAnyOther()
{
    QFETCH(bool, log);
    QFETCH(int, sideways);
    QByteArray text;
    for (int i = 0; i < 12; ++i)
        text += "line " + QByteArray::number(i) + ' ' + QByteArray("ASCII words ~!@#$%^&*() ").repeated(1 + i % 5) + '\n';
    const std::unique_ptr<LineView> counted = ShownView(log, 1 << 20);
    const std::unique_ptr<LineView> walked = ShownView(log, 1 << 20);
    QVERIFY(QTest::qWaitForWindowExposed(counted.get()) && QTest::qWaitForWindowExposed(walked.get()));
    counted->appendLines(text);
    // One line more, last, that is not ASCII: every line before it is walked.
    walked->appendLines(text + "caf\xc3\xa9\n");
    QCOMPARE(counted->store().printableAsciiFrom(), 0);
    QCOMPARE(walked->store().printableAsciiFrom(), walked->lineCount());
    QTRY_COMPARE(counted->viewport()->size(), walked->viewport()->size());
    for (LineView *view : {counted.get(), walked.get()})
    {
        view->verticalScrollBar()->setValue(0);
        view->horizontalScrollBar()->setValue(sideways);
    }
    QCOMPARE(counted->horizontalScrollBar()->value(), sideways);
    // The rows of the lines both hold, as far as they reach in view.
    const int rows = std::min(RowsInView(*counted) - 1, counted->rowCount());
    const QRect shared(0, 0, counted->viewport()->width(), 4 + rows * counted->fontMetrics().lineSpacing());
    QCOMPARE(PaintedWhole(*counted).copy(shared), PaintedWhole(*walked).copy(shared));
}

QTEST_MAIN(tst_lineview)
#include "tst_lineview.moc"
