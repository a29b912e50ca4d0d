#pragma once

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

#include <deque>

// A read-only view of a growing list of plain-text lines. Only the lines on
// screen are ever laid out, so appending costs the same however long the log
// has grown; a text widget would lay out every line it is given, and hold
// several times the memory per line. Lines can be
// selected with the mouse (whole lines) and copied with the usual shortcut.
class LogView : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit LogView(QWidget *parent = nullptr);

    // Adds UTF-8 lines, each ended by a line feed, and shows them. Bytes are
    // kept as they came and decoded when shown, so any byte sequence is safe.
    void appendLines(QByteArrayView lines)
    {
        addLines(lines);
        refresh();
    }
    // Adds lines without updating the view; refresh() shows what was added.
    // A busy writer adds as lines come, so storing them costs the same every
    // time, and refreshes a few times a second.
    void addLines(QByteArrayView lines);
    void refresh();
    int lineCount() const { return int(m_starts.size()); }
    QString line(int index) const;
    QStringList lines() const;
    // Every line, joined by line feeds.
    QString toPlainText() const;
    // The selected lines, joined by line feeds.
    QString selectedText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    qreal columnWidth() const;
    int lineHeight() const;
    int visibleLines() const;
    int lineAt(int y) const;
    void updateScrollBars();

    // The log never shrinks, so it is kept compact: every line's UTF-8 bytes,
    // each ended by LF, in one buffer, and where each line starts.
    QByteArray m_text;
    std::deque<qsizetype> m_starts; // grows in blocks: never copied whole
    int m_longest = 0; // characters of the longest line; the font is fixed-pitch
    int m_anchor = -1; // selection: the lines from anchor to current
    int m_current = -1;
};
