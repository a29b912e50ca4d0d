/*
 * Stores the log as raw bytes plus line offsets and paints from them on demand. addLines fills
 * m_text, m_starts and m_longest without touching the scroll bars; refresh then recomputes their
 * ranges and asks for a repaint. The vertical bar counts lines and the horizontal one pixels, and
 * paintEvent turns both positions into the lines and columns to decode. Mouse and keyboard set
 * m_anchor and m_current, which painting and copying accept in either order.
 */
#include "logview.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr int Margin = 4;
} // namespace

LogView::LogView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    updateScrollBars();
}

namespace
{
// The UTF-16 length of a UTF-8 line, for the width of a fixed-pitch font:
// every byte that starts a character counts one, a 4-byte one two.
int Utf16Length(const char *p, qsizetype n)
{
    int length = 0;
    for (qsizetype i = 0; i < n; ++i)
    {
        const auto byte = static_cast<unsigned char>(p[i]);
        // Continuation bytes have the form 10xxxxxx and add nothing: C3 A9 counts 1, while F0 9F
        // 98 80 counts 2, both from its first byte.
        if ((byte & 0xC0) != 0x80)
            ++length;
        if (byte >= 0xF0)
            ++length;
    }
    return length;
}
} // namespace

void LogView::addLines(QByteArrayView lines)
{
    if (lines.isEmpty())
        return;
    // Kept as they came, each line with its LF.
    const qsizetype base = m_text.size();
    m_text.append(lines);
    // The last line always gets its LF: the memchr below then finds one for every line, and line()
    // can drop exactly one byte.
    if (!lines.endsWith('\n'))
        m_text.append('\n');
    // Taken only after the appends, which may move the buffer.
    const char *const text = m_text.constData();
    const char *p = text + base;
    const char *const end = text + m_text.size();
    while (p < end)
    {
        const char *stop = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        // A line has no more UTF-16 units than bytes: only a longer one can widen.
        if (stop - p > m_longest)
            m_longest = std::max(m_longest, Utf16Length(p, stop - p));
        m_starts.push_back(p - text);
        p = stop + 1;
    }
}

void LogView::refresh()
{
    // The position must be read before updateScrollBars raises the maximum; afterwards a reader at
    // the end would look scrolled up.
    QScrollBar *bar = verticalScrollBar();
    // Follow the end only when the reader was there already.
    const bool atEnd = bar->value() >= bar->maximum();
    updateScrollBars();
    if (atEnd)
        bar->setValue(bar->maximum());
    viewport()->update();
}

// The index must lie between 0 and lineCount() - 1; it is not checked here.
QString LogView::line(int index) const
{
    const qsizetype start = m_starts[size_t(index)];
    const qsizetype next = size_t(index) + 1 < m_starts.size() ? m_starts[size_t(index) + 1] : m_text.size();
    return QString::fromUtf8(m_text.constData() + start, next - 1 - start);
}

QStringList LogView::lines() const
{
    QStringList all;
    all.reserve(lineCount());
    for (int i = 0; i < lineCount(); ++i)
        all.append(line(i));
    return all;
}

QString LogView::toPlainText() const
{
    return lines().join(QLatin1Char('\n'));
}

QString LogView::selectedText() const
{
    // Also covers "select all" on an empty log, which leaves the anchor at 0 and the current line
    // at -1.
    if (m_anchor < 0 || m_current < 0)
        return {};
    const int first = std::min(m_anchor, m_current);
    const int last = std::max(m_anchor, m_current);
    QStringList chosen;
    for (int i = first; i <= last; ++i)
        chosen.append(line(i));
    return chosen.join(QLatin1Char('\n'));
}

qreal LogView::columnWidth() const
{
    // The font is fixed-pitch; its advance is often a fraction of a pixel,
    // which adds up over a long line.
    return std::max(qreal(1), QFontMetricsF(font()).horizontalAdvance(QLatin1Char('M')));
}

int LogView::lineHeight() const
{
    return std::max(1, fontMetrics().lineSpacing());
}

int LogView::visibleLines() const
{
    // Counts whole lines only: a viewport 208 pixels high with 16-pixel lines gives 200 / 16 = 12.
    return std::max(1, (viewport()->height() - 2 * Margin) / lineHeight());
}

int LogView::lineAt(int y) const
{
    const int line = verticalScrollBar()->value() + (y - Margin) / lineHeight();
    // A drag can leave the viewport, so y may be negative or past the last line; the result stays
    // on an existing line, or 0 when there are none.
    return std::clamp(line, 0, std::max(0, lineCount() - 1));
}

void LogView::updateScrollBars()
{
    const int page = visibleLines();
    QScrollBar *v = verticalScrollBar();
    // The largest value puts the last full page on screen: 100 lines with a page of 12 scroll from
    // 0 to 88.
    v->setRange(0, std::max(0, lineCount() - page));
    v->setPageStep(page);
    v->setSingleStep(1);
    // Fixed pitch: the widest line follows from its length, without measuring text.
    const int width = int(std::ceil(m_longest * columnWidth())) + 2 * Margin;
    QScrollBar *h = horizontalScrollBar();
    h->setRange(0, std::max(0, width - viewport()->width()));
    h->setPageStep(viewport()->width());
    h->setSingleStep(fontMetrics().horizontalAdvance(QLatin1Char('M')));
}

void LogView::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    painter.setFont(font());
    const int height = lineHeight();
    const int first = verticalScrollBar()->value();
    // Inclusive, so one line more than the whole ones is painted, to fill a partly visible row at
    // the bottom.
    const int last = std::min(lineCount() - 1, first + visibleLines());
    const int selFirst = std::min(m_anchor, m_current);
    const int selLast = std::max(m_anchor, m_current);
    // Fixed pitch: only the columns in view are laid out, however long a line
    // is (one read can make a line of 262144 characters).
    const qreal advance = columnWidth();
    const int scrolled = horizontalScrollBar()->value();
    // One column early and a few extra cover the partly visible edges: scrolled 100 pixels at an
    // advance of 8, drawing starts at column 12 - 1 = 11, at x = 4 - 100 + 88 = -8.
    const qsizetype firstColumn = std::max(qsizetype(0), qsizetype(scrolled / advance) - 1);
    const qsizetype columns = qsizetype(viewport()->width() / advance) + 3;
    const int ascent = fontMetrics().ascent();
    int y = Margin;
    for (int i = first; i <= last; ++i, y += height)
    {
        const bool selected = m_anchor >= 0 && i >= selFirst && i <= selLast;
        if (selected)
            painter.fillRect(QRect(0, y, viewport()->width(), height), palette().highlight());
        painter.setPen(selected ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::Text));
        const QString text = line(i);
        qsizetype from = std::min(firstColumn, text.size());
        // Never start in the middle of a surrogate pair.
        if (from > 0 && from < text.size() && text.at(from).isLowSurrogate())
            --from;
        const qreal x = Margin - scrolled + from * advance;
        painter.drawText(QPointF(x, y + ascent), text.mid(from, columns));
    }
}

void LogView::resizeEvent(QResizeEvent *event)
{
    QScrollBar *bar = verticalScrollBar();
    // Read before the page size changes: a shorter viewport raises the maximum, and the view would
    // no longer count as being at the end.
    const bool atEnd = bar->value() >= bar->maximum();
    QAbstractScrollArea::resizeEvent(event);
    updateScrollBars();
    if (atEnd)
        bar->setValue(bar->maximum());
}

void LogView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    // Line height and column width come from the font, so both ranges depend on it.
    if (event->type() == QEvent::FontChange)
        updateScrollBars();
}

void LogView::keyPressEvent(QKeyEvent *event)
{
    if (event == QKeySequence::Copy)
    {
        if (!selectedText().isEmpty())
            QApplication::clipboard()->setText(selectedText());
        return;
    }
    if (event == QKeySequence::SelectAll)
    {
        m_anchor = 0;
        m_current = lineCount() - 1;
        viewport()->update();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void LogView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || lineCount() == 0)
        return QAbstractScrollArea::mousePressEvent(event);
    const int line = lineAt(int(event->position().y()));
    // A plain click starts a new selection; with Shift the old anchor stays and only the other end
    // moves.
    if (!(event->modifiers() & Qt::ShiftModifier) || m_anchor < 0)
        m_anchor = line;
    m_current = line;
    viewport()->update();
}

void LogView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return QAbstractScrollArea::mouseMoveEvent(event);
    m_current = lineAt(int(event->position().y()));
    viewport()->update();
}
