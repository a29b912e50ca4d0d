/*
 * Paints a filled circle in a state's colour and offers the state's text as tooltip and accessible
 * description.
 */
#include "statuscircle.h"

#include <QPainter>

StatusCircle::StatusCircle(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void StatusCircle::setBrushColor(const QColor &color, const QString &stateText)
{
    // Done before the colour check, as a new state may share the old colour.
    if (!stateText.isEmpty())
    {
        setAccessibleDescription(stateText);
        setToolTip(stateText);
    }
    if (m_brush == color)
        return;
    m_brush = color;
    update();
}

void StatusCircle::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(m_brush);
    const int side = std::min(width(), height()) - 1;
    p.drawEllipse(QRectF(0.5, 0.5, side, side));
}
