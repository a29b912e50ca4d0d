#pragma once

#include "linelayout.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QList>
#include <QStaticText>

class QPainter;
class QPalette;
class QRect;
class QWidget;

// Colours of headings and of the marks for control and format characters.
struct RowColors
{
    QColor headingText;
    QColor headingBack;
    QColor markText;
    QColor markBack;
};

// Texts laid out into glyphs once and drawn again as they are, so a row that
// is drawn again with the same text is not shaped again. Its owner clears it
// when the font or the width changes; it clears itself past a dozen screenfuls.
class ShapedTexts
{
public:
    // The text laid out in a font, from the cache while it holds it.
    const QStaticText &get(const QString &text, const QFont &font, bool bold);
    void clear();
    qsizetype size() const { return m_texts[0].size() + m_texts[1].size(); }
    // Texts laid out since the cache was made.
    qint64 shaped() const { return m_shaped; }

    static constexpr qsizetype MostKept = 256;

private:
    QHash<QString, QStaticText> m_texts[2]; // regular, bold
    qint64 m_shaped = 0;
};

// Draws one row of a line view from its runs, and says how it looks: a
// heading bold, in its own colours on a band of them, left to right; a mark
// as its text in a box; nothing drawn outside the row's band.
class RowPainter
{
public:
    // Colours taken from the palette, with contrast enough to read.
    static RowColors colors(const QPalette &palette);
    // The regular font in bold, spaced to the regular font's pitch.
    static QFont headingFont(const QFont &regular, qreal advance);
    // Text attributes of a stretch in a look, as assistive technology reads them ("name:value;…").
    static QString attributes(const QPalette &palette, bool heading, LineLayout::Look look);

    // Draws in the widget's font and palette, a column `advance` wide, the
    // texts laid out through `shaped`.
    RowPainter(QPainter &painter, const QWidget &widget, qreal advance, ShapedTexts &shaped);
    // Draws a row's runs in its band, column 0 at `left`, the part `selected`
    // (within the band, or empty) in the selection's colours; returns the
    // characters handed to the painter.
    qsizetype draw(const QList<RowRun> &runs, const QRect &band, qreal left, bool heading, const QRect &selected);

private:
    enum class Colours
    {
        Regular,
        Selected
    };
    qsizetype drawRuns(const QList<RowRun> &runs, int top, int height, qreal left, bool heading, Colours colours);

    QPainter &m_painter;
    const QWidget &m_widget;
    const qreal m_advance;
    const QFont m_bold;
    const RowColors m_colors;
    const int m_ascent;
    ShapedTexts &m_shaped;
    // How far above the baseline a laid-out text's top stands, regular and bold.
    const qreal m_top[2];
};
