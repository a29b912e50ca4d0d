/*
 * Keeps a colour, a label and state words; a changed colour schedules a repaint, which fills the
 * circle from the stored brush.
 */
#include "statuscircle.h"

#include <QPainter>

StatusCircle::StatusCircle(QWidget *parent) : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void StatusCircle::setBrushColor(const QColor &color, const QString &stateText)
{
    if (!stateText.isEmpty())
    {
        m_state = stateText;
        setAccessibleDescription(stateText);
        setToolTip(stateText);
        updateName();
    }
    // Tested after the words are stored, so new text with an unchanged colour still takes effect.
    if (m_brush == color)
        return;
    m_brush = color;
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
    // Leaves room for the outline: at 20 by 16, side 15 spans 0.5 to 15.5, and the 1-wide pen
    // reaches 0 and 16.
    const int side = std::min(width(), height()) - 1;
    p.drawEllipse(QRectF(0.5, 0.5, side, side));
}
