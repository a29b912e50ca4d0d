/*
 * Lets assistive technology read, select and scroll the text of a widget that implements
 * AccessibleLines. Once InstallLineViewAccessibility has run, Qt offers objects to the factory,
 * which wraps the fitting ones in an adaptor and declines the rest. The adaptor keeps no text or
 * offsets: they are asked of the view or its store when needed, so answers follow the text as it
 * grows or loses old lines. textAtOffset finds the unit around an offset, and the lookups of the
 * unit before and after are built on it.
 */
#include "lineviewaccessible.h"

#include "accessiblelines.h"
#include "linestore.h"

#include <QAccessibleWidget>
#include <QTextBoundaryFinder>
#include <QWidget>

#include <algorithm>

namespace
{
// Offsets are those of the text with lines joined by LF, each line after its
// reader prefix (see LineStore): a screen reader that reads a line's text
// says "Heading" before a heading and before no message line, however the
// message begins. Every question is answered from the lines it touches,
// never from the whole text: the text from the view's store, the rest from
// the view.
class LineViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    LineViewAccessible(QWidget *widget, AccessibleLines *view)
        : QAccessibleWidget(widget, QAccessible::EditableText), m_view(view)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters because the result travels as void*: the text interface is the second
        // base, so its address need not be that of the object.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The role is EditableText, so this flag is what tells a reader that nothing can be typed
        // here.
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        qint64 start = 0;
        qint64 end = 0;
        // There is one selection at most, index 0; for another index, or with nothing selected,
        // both offsets come back as 0.
        if (selectionIndex != 0 || !view()->selectionRange(&start, &end))
            start = end = 0;
        *startOffset = int(start);
        *endOffset = int(end);
    }
    int selectionCount() const override
    {
        qint64 start = 0;
        qint64 end = 0;
        return view()->selectionRange(&start, &end) ? 1 : 0;
    }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int) override
    {
        // An empty range at the cursor drops the selection and leaves the cursor where it stands.
        const qint64 cursor = view()->cursorOffset();
        view()->selectRange(cursor, cursor);
    }
    void setSelection(int, int startOffset, int endOffset) override { view()->selectRange(startOffset, endOffset); }
    // The text cursor the arrow keys move; a reader reads the line it stands on.
    int cursorPosition() const override { return int(std::min<qint64>(view()->cursorOffset(), INT_MAX)); }
    void setCursorPosition(int position) override { view()->selectRange(position, position); }

    QString text(int startOffset, int endOffset) const override { return store().textBetween(startOffset, endOffset); }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                         int *endOffset) const override
    {
        *startOffset = *endOffset = -1;
        const int count = characterCount();
        if (type == QAccessible::NoBoundary)
        {
            *startOffset = 0;
            *endOffset = count;
            return text(0, count);
        }
        if (offset < 0 || offset > count || store().lineCount() == 0)
            return {};
        const int index = store().lineAtOffset(offset);
        // The line starts at or before offset, which is an int, so the narrowing loses nothing.
        const int lineStart = int(store().offsetOfLine(index));
        const QString line = store().readerLine(index);
        // Columns count the reader prefix too, since both the line's offset and readerLine include
        // it.
        const int column = std::min(offset - lineStart, int(line.size()));
        int from = 0;
        int to = int(line.size());
        if (type == QAccessible::CharBoundary || type == QAccessible::WordBoundary ||
            type == QAccessible::SentenceBoundary)
        {
            // With lines "ab" and "cd" the text is "ab\ncd": offset 2 gives the LF as 2 to 3,
            // while offset 5, the end of the text, gives an empty range.
            if (column == line.size())
            {
                // The LF that ends the line.
                *startOffset = offset;
                *endOffset = std::min(offset + 1, count);
                return text(*startOffset, *endOffset);
            }
            QTextBoundaryFinder finder(type == QAccessible::CharBoundary   ? QTextBoundaryFinder::Grapheme
                                       : type == QAccessible::WordBoundary ? QTextBoundaryFinder::Word
                                                                           : QTextBoundaryFinder::Sentence,
                                       line);
            finder.setPosition(column);
            from = finder.isAtBoundary() ? column : std::max(0, int(finder.toPreviousBoundary()));
            // toPreviousBoundary may have moved the finder, so it is set back before looking
            // forward. In "one two", column 1 gives the word 0 to 3.
            finder.setPosition(column);
            to = int(finder.toNextBoundary());
            if (to < 0)
                to = int(line.size());
        }
        *startOffset = lineStart + from;
        *endOffset = lineStart + to;
        return line.mid(from, to - from);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                             int *endOffset) const override
    {
        int start = 0;
        int end = 0;
        textAtOffset(offset, type, &start, &end);
        // Covers a failed lookup (-1) as well as a unit that opens the text (0).
        if (start <= 0)
        {
            *startOffset = *endOffset = -1;
            return {};
        }
        // The character before a line's start is the previous line's LF, which counts as part of
        // that line: in "ab\ncd", offset 4 has its line at 3, and offset 2 then yields "ab".
        return textAtOffset(start - 1, type, startOffset, endOffset);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int *startOffset,
                            int *endOffset) const override
    {
        int start = 0;
        int end = 0;
        textAtOffset(offset, type, &start, &end);
        // A line ends before its LF; the next line starts after it.
        const int next = end + (type == QAccessible::LineBoundary || type == QAccessible::ParagraphBoundary ? 1 : 0);
        // Testing end itself catches a failed lookup, since for a line -1 + 1 would pass as offset
        // 0.
        if (end < 0 || next >= characterCount())
        {
            *startOffset = *endOffset = -1;
            return {};
        }
        return textAtOffset(next, type, startOffset, endOffset);
    }
    // Capped because Qt's interface counts in int; the range checks above use this capped count.
    int characterCount() const override { return int(std::min<qint64>(store().characterCount(), INT_MAX)); }
    QRect characterRect(int offset) const override { return view()->screenRect(offset); }
    int offsetAtPoint(const QPoint &point) const override { return int(view()->offsetAtScreen(point)); }
    void scrollToSubstring(int startIndex, int) override { view()->scrollToLine(store().lineAtOffset(startIndex)); }
    // Headings also read as bold text in their colours; combining marks left
    // out of the drawing read as invisible.
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        // Both start at offset, so the range is empty if the view leaves them untouched.
        qint64 start = offset;
        qint64 end = offset;
        const QString found = view()->attributesAt(offset, &start, &end);
        *startOffset = int(start);
        *endOffset = int(end);
        return found;
    }

private:
    AccessibleLines *view() const { return m_view; }
    const LineStore &store() const { return m_view->store(); }

    // Not owned: it is the same object as the widget, seen through its other base.
    AccessibleLines *const m_view;
};

QAccessibleInterface *LineViewFactory(const QString &, QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    // A cross-cast, as AccessibleLines is no QObject; null tells Qt that this factory has no
    // interface for the object.
    if (auto *view = dynamic_cast<AccessibleLines *>(object); widget && view)
        return new LineViewAccessible(widget, view);
    return nullptr;
}
} // namespace

void InstallLineViewAccessibility()
{
    // A static local is initialised once, so repeated calls do not register the factory again.
    static const bool installed = []
    {
        QAccessible::installFactory(LineViewFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
