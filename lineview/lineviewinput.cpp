// What the reader does in a line view: keys and the mouse turned into calls
// on the text cursor, the selection, copy and the context menu, and what
// assistive technology is told when the cursor moves.

#include "lineview.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>

// Empty when nothing is selected, which is what copy() tests for.
QString LineView::selectedText() const
{
    qint64 start = 0;
    qint64 end = 0;
    return selectionRange(&start, &end) ? m_store.charactersBetween(start, end) : QString();
}

void LineView::selectAll()
{
    // The cursor lands at the end of the text, but the view does not follow: only selectRange(),
    // the key moves and dragging call ensureCursorVisible().
    showCursor(m_cursor.selectAll());
}

void LineView::selectLines(int first, int last)
{
    // TextCursor clamps both indexes to the stored lines. With first above last the selection runs
    // backwards, and a negative index drops the selection where the cursor stands.
    showCursor(m_cursor.selectLines(first, last));
}

void LineView::copy() const
{
    // The stored characters, never the marks drawn for control characters.
    const QString chosen = selectedText();
    // With nothing selected the clipboard keeps what it holds.
    if (!chosen.isEmpty())
        QApplication::clipboard()->setText(chosen);
}

// Returns false and writes neither offset when nothing is selected; tellCursorMoved() relies on
// that.
bool LineView::selectionRange(qint64 *start, qint64 *end) const
{
    return m_cursor.selectionRange(start, end);
}

void LineView::selectRange(qint64 start, qint64 end)
{
    // Offsets outside the text are clamped to it, and the cursor ends up at `end`, even when that
    // lies before `start`.
    showCursor(m_cursor.selectOffsets(start, end));
    ensureCursorVisible();
}

void LineView::showCursor(TextCursor::Change change)
{
    viewport()->update();
    if (change)
        tellCursorMoved(change.selection);
}

// A screen reader reads the line the cursor reaches, and what is selected.
void LineView::tellCursorMoved(bool selectionChanged)
{
    if (!QAccessible::isActive())
        return;
    // Accessibility events carry int offsets while the view counts in qint64, so a cursor past
    // INT_MAX is reported as INT_MAX.
    const int cursor = int(std::min<qint64>(cursorOffset(), INT_MAX));
    if (selectionChanged)
    {
        // Both ends start at the cursor, so a selection just dropped with the cursor at 12 is
        // reported as the empty range 12 to 12.
        qint64 start = cursor;
        qint64 end = cursor;
        selectionRange(&start, &end);
        QAccessibleTextSelectionEvent event(this, int(start), int(end));
        // The event takes the selection's end as its cursor by default, which is wrong when the
        // cursor stands at the start.
        event.setCursorPosition(cursor);
        QAccessible::updateAccessibility(&event);
    }
    QAccessibleTextCursorEvent event(this, cursor);
    QAccessible::updateAccessibility(&event);
}

void LineView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy)
        return copy();
    if (event == QKeySequence::SelectAll)
        return selectAll();
    // The moves, and the same with Shift to select.
    using Move = TextCursor::Move;
    struct Binding
    {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        Move to;
    };
    // The platform decides which keys match each entry; the first match wins.
    static constexpr Binding Bindings[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, Move::NextCharacter},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, Move::PreviousCharacter},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, Move::NextWord},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, Move::PreviousWord},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, Move::NextRow},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, Move::PreviousRow},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, Move::NextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, Move::PreviousPage},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, Move::LineStart},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, Move::LineEnd},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, Move::TextStart},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, Move::TextEnd},
    };
    for (const Binding &binding : Bindings)
    {
        // Also decides the anchor: Shift+Right matches only the select key, so `move` is false and
        // the anchor stays put.
        const bool move = event->matches(binding.move);
        if (move || event->matches(binding.select))
        {
            // The row count matters to the page moves alone. Returning here keeps the scroll area
            // from scrolling on the same key.
            showCursor(m_cursor.move(binding.to, !move, visibleRows()));
            return ensureCursorVisible();
        }
    }
    // The Menu key reaches contextMenuEvent from the platform; Shift+F10 does not.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)
        return showContextMenu(viewport()->mapToGlobal(cursorRect().bottomLeft()));
    QAbstractScrollArea::keyPressEvent(event);
}

void LineView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || lineCount() == 0)
        return QAbstractScrollArea::mousePressEvent(event);
    // A press below the last row has no character: offsetAt() returns -1 and the cursor goes to
    // the end of the text.
    const qint64 offset = offsetAt(event->position().toPoint());
    const Position to = offset < 0 ? m_cursor.textEnd() : m_cursor.positionOf(offset);
    // With Shift the old anchor stays and the selection stretches to the press; without it both
    // ends meet there, leaving none.
    showCursor(m_cursor.select(event->modifiers() & Qt::ShiftModifier ? m_cursor.anchor() : to, to));
}

void LineView::mouseMoveEvent(QMouseEvent *event)
{
    // A move event names no button of its own, so the held ones are tested.
    if (!(event->buttons() & Qt::LeftButton) || lineCount() == 0)
        return QAbstractScrollArea::mouseMoveEvent(event);
    const QPoint point = event->position().toPoint();
    // Dragging above the text would give -1 and jump to its end; raising y to Margin keeps the
    // cursor on the topmost visible row.
    const qint64 offset = offsetAt(QPoint(point.x(), std::max(point.y(), Margin)));
    showCursor(m_cursor.select(m_cursor.anchor(), offset < 0 ? m_cursor.textEnd() : m_cursor.positionOf(offset)));
    ensureCursorVisible();
}

// A double click selects the whole line.
void LineView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || lineCount() == 0)
        return QAbstractScrollArea::mouseDoubleClickEvent(event);
    const int at = lineAt(int(event->position().y()));
    selectLines(at, at);
}

void LineView::contextMenuEvent(QContextMenuEvent *event)
{
    // A menu asked for by key opens below the text cursor, wherever the mouse is.
    const bool byKeyboard = event->reason() == QContextMenuEvent::Keyboard;
    showContextMenu(byKeyboard ? viewport()->mapToGlobal(cursorRect().bottomLeft()) : event->globalPos());
}

void LineView::showContextMenu(const QPoint &globalPos)
{
    // exec() returns only once the menu closes, so the menu can live on the stack.
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("lineViewMenu"));
    QAction *copyAction = menu.addAction(QStringLiteral("&Copy"), this, &LineView::copy);
    // Shown beside the entry; with the menu closed, keyPressEvent() handles the key.
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(m_cursor.hasSelection());
    QAction *all = menu.addAction(QStringLiteral("Select &All"), this, &LineView::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(lineCount() > 0);
    menu.exec(globalPos);
}

void LineView::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    // The text is drawn on the viewport, so updating the view itself would not repaint it.
    viewport()->update();
}

void LineView::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}
