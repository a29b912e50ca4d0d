#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QByteArrayView>
#include <QColor>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

// A read-only view of a growing list of plain-text lines, in a fixed-pitch
// font. Lines are kept as UTF-8 bytes in one buffer and decoded only to be
// shown, and only the rows on screen are ever laid out, so adding a line costs
// the same however long the text has grown or however long the line is. Lines
// are shown as they are, cut at the right edge and scrolled sideways, or
// wrapped to the view's width. Past a bound on the bytes held, the oldest
// lines are dropped in large chunks and the first line says how many went.
// Lines can be selected with the mouse (whole lines), all of them with the
// usual shortcut, and copied.
//
// What is drawn can never pass for something else: a line the writer marks
// as a heading is drawn bold, in its own colours, left to right; no other
// line can be. Each row is drawn on its own, and control and format
// characters (bidi overrides, zero-width characters, tabs) are drawn as
// their code point in a coloured box and never reach the text layout, so
// none of them moves or hides text. Of a stack of combining marks only the
// first few are drawn. The stored text, the accessible text and copies keep
// every character.
class LineView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    enum class Wrap
    {
        None,   // one row a line, scrolled sideways
        ToWidth // a line takes as many rows as the view's width asks
    };

    LineView(Wrap wrap, qsizetype byteBound, QWidget *parent = nullptr);
    ~LineView() override;

    // Adds UTF-8 lines, each ended by a line feed (a missing last one is
    // supplied), without updating the view; refresh() shows what was added.
    // A busy writer adds as lines come and refreshes a few times a second.
    void addLines(QByteArrayView lines);
    void appendLines(QByteArrayView lines)
    {
        addLines(lines);
        refresh();
    }
    // Shows what was added: follows the end when the reader was there, and
    // tells assistive technology of the new lines.
    void refresh();
    void clear();

    // What the bound counts: each line's bytes, its line feed and its start.
    qsizetype storedBytes() const;
    // Everything the stored lines occupy, spare capacity included.
    qsizetype memoryUse() const;
    void setByteBound(qsizetype bytes);
    qsizetype byteBound() const { return m_bound; }
    // Lines dropped from the start to stay within the bound.
    qint64 droppedLines() const { return m_dropped; }

    int lineCount() const { return int(m_starts.size()); }
    QString line(int index) const;
    QStringList lines() const;
    // Every line, joined by line feeds.
    QString toPlainText() const;
    // The selected lines, joined by line feeds.
    QString selectedText() const;
    void selectAll();

    // Rows on screen: a line each, or more when a long line wraps.
    int rowCount() const;
    // The text of one row as it is drawn (when wrapping; else the whole line).
    QString rowText(int row) const;
    int firstRowOfLine(int line) const { return int(std::min<qsizetype>(firstRowOf(line), INT_MAX)); }
    // The lines as one text of UTF-16 characters joined by LF, as assistive
    // technology reads it. Offsets are found from marks every few lines, so
    // reading near the end costs no more than reading near the start.
    qint64 characterCount() const;
    qint64 offsetOfLine(int line) const;
    int lineAtOffset(qint64 offset) const;
    QString textBetween(qint64 start, qint64 end) const;
    // The selected lines as offsets; false when nothing is selected.
    bool selectionRange(qint64 *start, qint64 *end) const;
    void selectLines(int first, int last);
    // Where a character is drawn, in the viewport; empty when out of view.
    QRect characterRect(qint64 offset) const;
    // The character drawn at a point of the viewport, or -1.
    qint64 offsetAt(const QPoint &point) const;
    void scrollToLine(int line);

    // Whether a line was added as a heading.
    bool isHeading(int line) const;

    // A stretch of one row, drawn in one look.
    struct Run
    {
        enum class Look
        {
            Text,
            Heading,
            Mark // a control or format character, shown by its code point
        };
        qsizetype column; // from the row's start (wrapping) or the line's
        qsizetype columns;
        Look look;
        QString text; // as drawn: a mark's text, or the characters kept
    };
    // The runs of one row, as the painter draws them (a whole line when not wrapping).
    QList<Run> rowRuns(int row) const;
    struct Colors
    {
        QColor headingText;
        QColor headingBack;
        QColor markText;
        QColor markBack;
    };
    // Colours of headings and marks, taken from the palette with contrast enough.
    Colors colors() const;
    // The regular font in bold, spaced to the regular font's pitch.
    QFont headingFont() const;
    // Text attributes of the run at an offset, as assistive technology reads
    // them ("name:value;…"), and where that run starts and ends.
    QString attributesAt(qint64 offset, qint64 *start, qint64 *end) const;

    // Characters a row holds when wrapping (room for the scroll bar kept).
    int columnsPerRow() const { return m_columns; }
    // Characters handed to the painter since the view was made.
    qint64 paintedCharacters() const { return m_painted; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

    // For writers with their own line breaks: append bytes to text(), then
    // storeAddedLines(from) with the size text() had before.
    QByteArray &text() { return m_text; }
    // A heading marks the first line added as one.
    void storeAddedLines(qsizetype from, bool heading = false);

private:
    // A line that takes more than one row; every other line takes one.
    struct TallLine
    {
        qsizetype line;
        qsizetype firstRow;
        qsizetype rows;
    };
    // The characters of the lines before a line; one every LinesPerMark lines.
    struct UnitMark
    {
        qsizetype line;
        qint64 units;
    };
    struct RowPlace
    {
        qsizetype line;
        qsizetype row; // within the line
    };

    QByteArrayView lineBytes(qsizetype index) const;
    qsizetype rowsOf(qsizetype line) const;
    qsizetype firstRowOf(qsizetype line) const;
    RowPlace placeOfRow(qsizetype row) const;
    void noteLine(qsizetype index, QByteArrayView bytes, qsizetype columns);
    qint64 unitsBefore(qsizetype line) const;
    void relayout();
    void trim();
    int rowColumns() const;
    qreal columnWidth() const;
    int lineHeight() const;
    int visibleRows() const;
    int lineAt(int y) const;
    void updateScrollBars();
    void announceNewLines();

    const Wrap m_wrap;
    qsizetype m_bound;
    // Every line's UTF-8 bytes, each ended by LF, in one buffer, and where
    // each line starts.
    QByteArray m_text;
    std::deque<qsizetype> m_starts; // grows in blocks: never copied whole
    std::vector<TallLine> m_tall;   // in line order (wrapping only)
    std::vector<UnitMark> m_marks;
    std::vector<qsizetype> m_headings; // lines added as headings, in order
    qint64 m_units = 0;                // characters of all lines, without the LFs between them
    qsizetype m_rows = 0;
    int m_columns = 1; // characters a row holds when wrapping
    int m_longest = 0; // columns of the longest line, when not wrapping
    qint64 m_dropped = 0;
    qint64 m_painted = 0;
    int m_announced = 0; // lines assistive technology has been told of
    int m_anchor = -1;   // selection: the lines from anchor to current
    int m_current = -1;
};
