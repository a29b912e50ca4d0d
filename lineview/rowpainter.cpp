/*
 * Draws the rows of a line view and derives the colours and the bold font they need. Colours come
 * from the widget's palette by way of contrast checks; the painter and attributes() share that
 * derivation, so assistive technology is told the colours that are drawn. draw() paints a row with
 * one pass of drawRuns(), and a second, clipped to the selection, when part of the row is
 * selected. Both passes take their laid-out text from a ShapedTexts cache that the caller owns and
 * that must outlive the painter.
 */
#include "rowpainter.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace
{
// Contrast as the web's accessibility guidelines count it, from 1 to 21.
qreal Luminance(const QColor &c)
{
    // Undoes the sRGB curve, since the weights below hold for linear light: 0.5 becomes about
    // 0.214.
    const auto channel = [](qreal v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The order of the colours does not matter. White on black gives 1.05 / 0.05 = 21, equal colours
// give 1.
qreal Contrast(const QColor &a, const QColor &b)
{
    const qreal la = Luminance(a);
    const qreal lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// t runs from 0, all `a`, to 1, all `b`. The result is opaque, whatever alpha the two had.
QColor Mix(const QColor &a, const QColor &b, qreal t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// The hue, moved towards the text colour until it reads well on the back.
QColor Readable(const QColor &hue, const QColor &back, const QColor &text)
{
    // Aims for 7 but accepts 4.5. Each step keeps 70% of the hue's share, so after ten about 3% is
    // left; if that still falls short, the text colour is used whatever its own contrast.
    QColor color = hue;
    for (int i = 0; i < 10 && Contrast(color, back) < 7.0; ++i)
        color = Mix(color, text, 0.3);
    return Contrast(color, back) >= 4.5 ? color : text;
}

QString Rgb(const QColor &c)
{
    return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}
} // namespace

RowColors RowPainter::colors(const QPalette &p)
{
    const QColor base = p.color(QPalette::Base);
    const QColor text = p.color(QPalette::Text);
    // Headings in the selection's hue, marks in magenta, each on a light band of it.
    const QColor headingHue = p.color(QPalette::Highlight);
    const QColor markHue(200, 0, 130);
    RowColors c;
    // Each band comes before its text, which is checked against the band and not the base. On a
    // white base the mark band is about (248, 224, 240).
    c.headingBack = Mix(base, headingHue, 0.18);
    c.headingText = Readable(headingHue, c.headingBack, text);
    c.markBack = Mix(base, markHue, 0.12);
    c.markText = Readable(markHue, c.markBack, text);
    return c;
}

QFont RowPainter::headingFont(const QFont &regular, qreal advance)
{
    QFont bold = regular;
    bold.setBold(true);
    // A bold face can be wider: keep every column where the regular font has it.
    const qreal extra = QFontMetricsF(bold).horizontalAdvance(QLatin1Char('M')) - advance;
    // Works both ways: a bold M of 9 in a column of 8.5 gets -0.5 after each character, a narrower
    // one gets space added.
    if (extra != 0)
        bold.setLetterSpacing(QFont::AbsoluteSpacing, -extra);
    return bold;
}

QString RowPainter::attributes(const QPalette &palette, bool heading, LineLayout::Look look)
{
    const RowColors c = colors(palette);
    // Numeric weights: the AT-SPI bridge passes them on as "weight" and drops "bold".
    const QString weight = heading ? QStringLiteral("font-weight:700;") : QStringLiteral("font-weight:400;");
    // Ends without a semicolon, so the hidden case below brings its own.
    const QString colours = QStringLiteral("color:%1;background-color:%2");
    if (look == LineLayout::Look::Mark)
        return weight + colours.arg(Rgb(c.markText), Rgb(c.markBack));
    const QString plain =
        weight + (heading ? colours.arg(Rgb(c.headingText), Rgb(c.headingBack))
                          : colours.arg(Rgb(palette.color(QPalette::Text)), Rgb(palette.color(QPalette::Base))));
    return look == LineLayout::Look::Hidden ? plain + QStringLiteral(";invisible:true") : plain;
}

// The reference holds only until the next get() or clear(), either of which may move or drop the
// entry.
const QStaticText &ShapedTexts::get(const QString &text, const QFont &font, bool bold)
{
    // The font is not part of the key, so after a font change the old layouts would be found until
    // clear() is called.
    QHash<QString, QStaticText> &texts = m_texts[bold ? 1 : 0];
    auto found = texts.constFind(text);
    if (found != texts.constEnd())
        return *found;
    // Both weights count towards the limit and both are emptied: with 256 kept, the next new text
    // ends up alone.
    if (size() >= MostKept)
        clear();
    QStaticText shaped(text);
    // Every character as it is: a message that looks like markup stays text.
    shaped.setTextFormat(Qt::PlainText);
    // Lays the text out now, for this font and an unscaled painter; drawing with another font
    // would lay it out again.
    shaped.prepare(QTransform(), font);
    ++m_shaped;
    return *texts.insert(text, shaped);
}

// The count of texts laid out is kept, as it covers the cache's whole life.
void ShapedTexts::clear()
{
    m_texts[0].clear();
    m_texts[1].clear();
}

// m_top measures m_bold, so m_bold must stay declared before it: members are initialised in the
// order of declaration.
RowPainter::RowPainter(QPainter &painter, const QWidget &widget, qreal advance, ShapedTexts &shaped)
    : m_painter(painter), m_widget(widget), m_advance(advance), m_bold(headingFont(widget.font(), advance)),
      m_colors(colors(widget.palette())), m_ascent(widget.fontMetrics().ascent()), m_shaped(shaped),
      m_top{QFontMetricsF(widget.font()).ascent(), QFontMetricsF(m_bold).ascent()}
{
}

qsizetype RowPainter::draw(const QList<RowRun> &runs, const QRect &band, qreal left, bool heading,
                           const QRect &selected)
{
    const QRect chosen = selected & band;
    if (heading)
        m_painter.fillRect(band, m_colors.headingBack);
    // Nothing drawn for a row reaches another row, nor the selected part.
    if (chosen.isEmpty())
        m_painter.setClipRect(band);
    else
        m_painter.setClipRegion(QRegion(band).subtracted(QRegion(chosen)));
    // Only this pass is counted, so a selected row does not count its text twice.
    const qsizetype handed = drawRuns(runs, band.top(), band.height(), left, heading, Colours::Regular);
    if (!chosen.isEmpty())
    {
        m_painter.setClipRect(chosen);
        // Covers the heading band here; the whole row is then drawn again, and the clip cuts a
        // character at the selection's edge.
        m_painter.fillRect(chosen, m_widget.palette().highlight());
        drawRuns(runs, band.top(), band.height(), left, heading, Colours::Selected);
    }
    // Turns clipping off altogether; a clip the caller had set is not restored.
    m_painter.setClipping(false);
    return handed;
}

qsizetype RowPainter::drawRuns(const QList<RowRun> &runs, int y, int height, qreal left, bool heading, Colours colours)
{
    const QPalette &palette = m_widget.palette();
    const bool selected = colours == Colours::Selected;
    qsizetype handed = 0;
    for (const RowRun &run : runs)
    {
        // Placed from the column and not from the widths of earlier runs, so rounding cannot add
        // up along the row.
        const qreal x = left + run.column * m_advance;
        handed += run.text.size();
        if (run.look == RowRun::Look::Mark)
        {
            // Half a pixel in, so the one-pixel outline stays within the mark's cells: at height
            // 16 it runs from 0.5 to 15.5.
            const QRectF box(x + 0.5, y + 0.5, run.columns * m_advance - 1, height - 1);
            if (!selected)
                m_painter.fillRect(box, m_colors.markBack);
            m_painter.setPen(selected ? palette.color(QPalette::HighlightedText) : m_colors.markText);
            m_painter.setBrush(Qt::NoBrush);
            m_painter.drawRect(box);
            m_painter.setFont(m_widget.font());
            // Static text is placed by its top, not its baseline. With m_ascent 12 and a top of
            // 11.6 it starts at y + 0.4, so the baseline falls on y + 12 in either weight.
            m_painter.drawStaticText(QPointF(x, y + m_ascent - m_top[0]), m_shaped.get(run.text, m_widget.font(), false));
            continue;
        }
        const QColor text = selected  ? palette.color(QPalette::HighlightedText)
                            : heading ? m_colors.headingText
                                      : palette.color(QPalette::Text);
        m_painter.setPen(text);
        const QFont &font = heading ? m_bold : m_widget.font();
        m_painter.setFont(font);
        // A heading's address reads left to right whatever its characters.
        const QString shown = heading ? QChar(0x202D) + run.text + QChar(0x202C) : run.text;
        // The direction characters are part of the cached text but not of the count returned.
        m_painter.drawStaticText(QPointF(x, y + m_ascent - m_top[heading ? 1 : 0]), m_shaped.get(shown, font, heading));
    }
    return handed;
}
