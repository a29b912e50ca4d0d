#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QWidget;

// Tells a screen reader user working in a window about something that
// happened elsewhere (a message arrived, a connection opened), wherever the
// focus is. An invisible child of the window with the accessible role of a
// notification is shown carrying the text: readers speak a notification when
// it appears, and do not speak text that changes away from the focus.
class Announcer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxLength = 300;
    // How long the text stays up after the last announcement.
    static constexpr int HoldMs = 3000;

    explicit Announcer(QWidget *window);

    // Says text, cut to MaxLength characters. Nothing while the window is not
    // the active one: the screen reader is then presenting another program.
    void announce(const QString &text);
    // The text said last, while it is up; empty after that.
    QString current() const;

private:
    QWidget *m_window;
    QWidget *m_carrier;
    QTimer m_hide;
};

// A text cut to at most max characters, "…" last when cut, never between the
// two halves of a surrogate pair; control characters other than line breaks
// and tabs become spaces.
QString ShortText(const QString &text, int max);
