#pragma once

#include "accessiblelines.h"
#include "linelayout.h"
#include "linestore.h"
#include "rowindex.h"
#include "rowpainter.h"
#include "textcursor.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <climits>

// A read-only view of a growing list of plain-text lines, in a fixed-pitch
// font, kept by a LineStore. Only the rows on screen are ever laid out, so
// adding a line costs the same however long the text has grown or however
// long the line is. Lines are shown as they are, cut at the right edge and
// scrolled sideways, or wrapped to the view's width.
//
// A text cursor moves by character (whole graphemes), word, row, page, line
// end and text end with the usual keys, and is drawn while the view has the
// focus; Shift with a move, or the mouse, selects; Ctrl+C and the context
// menu (right button, Menu key, Shift+F10) copy the stored characters. A
// move reads only the line it leaves and the line it reaches.
//
// What is drawn can never pass for something else: a line the writer marks
// as a heading is drawn bold, in its own colours, left to right; no other
// line can be, nor be heard as one: assistive technology reads a heading
// after the word "Heading", and no other line so (see LineStore). Each row
// is drawn on its own, and control and format characters (bidi overrides,
// zero-width characters, tabs) are drawn as their code point in a coloured
// box and never reach the text layout, so none of them moves or hides text.
// Of a stack of combining marks only the first few are drawn. The stored
// text, the accessible text and copies keep every character.
//
// The view knows nothing of its accessible adaptor, which reads it through
// AccessibleLines; the views the windows show install it.
class LineView : public QAbstractScrollArea, public AccessibleLines
{
    Q_OBJECT

public:
    enum class Wrap
    {
        None,   // one row a line, scrolled sideways
        ToWidth // a line takes as many rows as the view's width asks
    };
    using Run = RowRun;
    using Colors = RowColors;

    LineView(Wrap wrap, qsizetype byteBound, QWidget *parent = nullptr);
    ~LineView() override;

    // Adds UTF-8 lines, each ended by a line feed (a missing last one is
    // supplied), without updating the view; refresh() shows what was added.
    // A busy writer adds as lines come and refreshes a few times a second.
    void addLines(QByteArrayView lines);
    // One line from its parts, joined as they are, the same way.
    void addLine(std::initializer_list<QByteArrayView> parts);
    void appendLines(QByteArrayView lines)
    {
        addLines(lines);
        refresh();
    }
    // Shows what was added: follows the end when the reader was there, and
    // tells assistive technology of the new lines. Only the rows not shown
    // before are drawn; the rows already shown keep their pixels, moved up
    // when the view follows the end.
    void refresh();
    // The same at the display's pace: at once when nothing was shown for a
    // frame, else when the frame is over, so however fast lines come they
    // are drawn, and told to assistive technology, at most once a frame.
    void refreshSoon();
    // Lines were added and wait for refreshSoon's frame.
    bool refreshPending() const { return m_frame.isActive(); }
    // How long a frame of the view's screen lasts, in milliseconds.
    int frameMs() const;
    void clear();

    const LineStore &store() const override { return m_store; }
    qsizetype storedBytes() const { return m_store.storedBytes(); }
    // Everything the lines and their rows occupy, spare capacity included.
    qsizetype memoryUse() const { return m_store.memoryUse() + m_rows.memoryUse(); }
    void setByteBound(qsizetype bytes);
    qsizetype byteBound() const { return m_store.byteBound(); }
    qint64 droppedLines() const { return m_store.droppedLines(); }

    int lineCount() const { return m_store.lineCount(); }
    QString line(int index) const { return m_store.line(index); }
    QStringList lines() const { return m_store.lines(); }
    QString toPlainText() const { return m_store.toPlainText(); }
    bool isHeading(int line) const { return m_store.isHeading(line); }
    // The selected characters, lines joined by line feeds, as stored.
    QString selectedText() const;
    void selectAll();
    // Selects the lines from first to last whole; -1 selects nothing.
    void selectLines(int first, int last);
    // Puts the selection on the clipboard; nothing when nothing is selected.
    void copy() const;

    // Rows on screen: a line each, or more when a long line wraps.
    int rowCount() const { return int(std::min<qsizetype>(m_rows.rowCount(), INT_MAX)); }
    // The text of one row as it is drawn (when wrapping; else the whole line).
    QString rowText(int row) const;
    int firstRowOfLine(int line) const { return int(std::min<qsizetype>(m_rows.firstRowOf(line), INT_MAX)); }
    // The runs of one row, as the painter draws them (a whole line when not wrapping).
    QList<Run> rowRuns(int row) const;

    // The lines as one text, as assistive technology reads it, a heading
    // after the words that say so (see LineStore). The cursor and the
    // selection stand between stored characters, never within those words.
    qint64 characterCount() const { return m_store.characterCount(); }
    qint64 offsetOfLine(int line) const { return m_store.offsetOfLine(line); }
    // Where a line's own characters start in that text.
    qint64 textOffsetOfLine(int line) const { return m_store.textOffsetOfLine(line); }
    int lineAtOffset(qint64 offset) const { return m_store.lineAtOffset(offset); }
    QString textBetween(qint64 start, qint64 end) const { return m_store.textBetween(start, end); }
    bool selectionRange(qint64 *start, qint64 *end) const override;
    void selectRange(qint64 start, qint64 end) override;
    qint64 cursorOffset() const override { return m_cursor.offset(); }
    // Where the text cursor is drawn in the viewport; empty when out of view.
    QRect cursorRect() const;
    // Where a character is drawn, in the viewport; empty when out of view.
    QRect characterRect(qint64 offset) const;
    // The character drawn at a point of the viewport, or -1.
    qint64 offsetAt(const QPoint &point) const;
    void scrollToLine(int line) override;
    QString attributesAt(qint64 offset, qint64 *start, qint64 *end) const override;

    // Colours of headings and marks, taken from the palette with contrast enough.
    Colors colors() const { return RowPainter::colors(palette()); }
    // The regular font in bold, spaced to the regular font's pitch.
    QFont headingFont() const { return RowPainter::headingFont(font(), columnWidth()); }

    // Characters a row holds when wrapping (room for the scroll bar kept).
    int columnsPerRow() const { return m_rows.columns(); }
    // Characters handed to the painter since the view was made.
    qint64 paintedCharacters() const { return m_painted; }
    // Texts of rows laid out into glyphs since the view was made; a row drawn
    // again with the same text, font and width reuses its glyphs.
    qint64 shapedTexts() const { return m_shaped.shaped(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

    // Adds a text broken at CR, LF or CR LF (see LineStore::addText), without updating the view.
    void addText(QByteArrayView text, bool heading);
    // A heading and the text under it, as one addition (see LineStore::addText).
    void addText(QByteArrayView heading, QByteArrayView text);

private:
    using Position = TextCursor::Position;
    static constexpr int Margin = 4;
    static constexpr int CursorWidth = 2;

    // Redraws after a cursor call and tells assistive technology what it changed.
    void showCursor(TextCursor::Change change);
    void ensureCursorVisible();
    void tellCursorMoved(bool selectionChanged);
    void showContextMenu(const QPoint &globalPos);

    QRect screenRect(qint64 offset) const override;
    qint64 offsetAtScreen(const QPoint &point) const override;

    // Lays out the lines added after the `noted` ones, of which the oldest `cut` then went.
    void laidOut(int noted, qsizetype cut)
    {
        if (cut == 0)
            m_rows.update(m_store, noted, 0);
        else
            laidOutAfterCut(noted, cut);
    }
    void laidOutAfterCut(int noted, qsizetype cut);
    void relayout();
    int rowColumns() const;
    qreal columnWidth() const;
    int lineHeight() const;
    int visibleRows() const;
    int lineAt(int y) const;
    void updateScrollBars();
    void announceNewLines();

    const Wrap m_wrap;
    LineStore m_store;
    RowIndex m_rows;
    qint64 m_painted = 0;
    ShapedTexts m_shaped;
    QTimer m_frame;         // a refreshSoon waiting for the frame to end
    QElapsedTimer m_shown;  // since the last refresh
    qsizetype m_shownRows = 0; // rows there were at the last refresh
    bool m_drawAll = true;     // rows shown before changed: all are drawn at the next refresh
    int m_announced = 0; // lines assistive technology has been told of
    TextCursor m_cursor{m_store, m_rows};
};
