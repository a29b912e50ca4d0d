#pragma once

#include <QColor>
#include <QWidget>

// A circle filled with one colour: the state light of both windows.
class StatusCircle : public QWidget
{
    Q_OBJECT

public:
    // A settled state fills the circle; one on its way to another (a
    // connection being attempted) is a ring, told apart without its colour.
    enum class Fill
    {
        Disc,
        Ring
    };

    explicit StatusCircle(QWidget *parent = nullptr);

    QColor brushColor() const { return m_brush; }
    Fill fill() const { return m_fill; }
    // The colour, and the state it stands for in words (accessible description
    // and tooltip, and after the label in the accessible name), so the state
    // is not told by colour alone.
    void setBrushColor(const QColor &color, const QString &stateText = QString(), Fill fill = Fill::Disc);
    // The state's words as they are shown and read.
    QString stateText() const { return m_state; }
    // What the light is about ("Server status"): its accessible name, with the
    // state's words after it.
    void setLabel(const QString &label);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void updateName();

    QColor m_brush = Qt::red;
    Fill m_fill = Fill::Disc;
    QString m_label;
    QString m_state;
};

inline const QColor clRed = QColor(255, 0, 0);
inline const QColor clLime = QColor(0, 255, 0);
inline const QColor clYellow = QColor(255, 255, 0);
