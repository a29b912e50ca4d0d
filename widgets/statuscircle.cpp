/*
 * Paints a state light and keeps its tooltip and accessible texts in step with the state,
 * whichever of label and colour is set first.
 */
#include "statuscircle.h"

#include <QPainter>
#include <QPainterPath>

StatusCircle::StatusCircle(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void StatusCircle::setBrushColor(const QColor &color, const QString &stateText, Fill fill)
{
    // With no words given, the earlier ones stay while the colour may still change.
    if (!stateText.isEmpty())
    {
        m_state = stateText;
        setAccessibleDescription(stateText);
        setToolTip(stateText);
        updateName();
    }
    if (m_brush == color && m_fill == fill)
        return;
    m_brush = color;
    m_fill = fill;
    update();
}

void StatusCircle::setLabel(const QString &label)
{
    m_label = label;
    updateName();
}

void StatusCircle::updateName()
{
    // Some screen readers skip descriptions: the name carries the state too.
    if (!m_label.isEmpty())
        setAccessibleName(m_state.isEmpty() ? m_label : m_label + QStringLiteral(": ") + m_state);
}

void StatusCircle::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(m_brush);
    // The one-pixel pen straddles the outline: a 16 by 16 widget gives side 15, from 0.5 to 15.5,
    // so the stroke ends at the edges.
    const int side = std::min(width(), height()) - 1;
    const QRectF outer(0.5, 0.5, side, side);
    if (m_fill == Fill::Disc)
    {
        p.drawEllipse(outer);
        return;
    }
    // A band a quarter of the diameter wide, outlined inside and out.
    QPainterPath ring;
    ring.addEllipse(outer);
    const qreal band = side / 4.0;
    // The path's default odd-even fill leaves this inner ellipse unpainted.
    ring.addEllipse(outer.adjusted(band, band, -band, -band));
    p.drawPath(ring);
}
