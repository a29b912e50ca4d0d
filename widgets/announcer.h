#pragma once

#include "messagetally.h"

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
    // Says a message as "sender: text". The first of a burst is said at
    // once; those that follow within the interval are summed up and said
    // when it ends, as "N messages from M senders" and the newest message
    // (or that message alone when it is the only one), at most one an
    // interval, so that a burst does not queue up speech.
    void announceMessage(const QString &sender, const QString &text);
    // The text said last, while it is up; empty after that.
    QString current() const;
    // Messages are being summed up: one was said less than an interval ago.
    bool isPacing() const { return m_pace.isActive(); }

    static constexpr int IntervalMs = 2000;
    void setInterval(int ms) { m_pace.setInterval(ms); }

private:
    void sayTally();

    QWidget *m_window;
    QWidget *m_carrier;
    QTimer m_hide;
    QTimer m_pace;
    MessageTally m_tally;
};

// A text cut to at most max characters, "…" last when cut, never between the
// two halves of a surrogate pair; control characters other than line breaks
// and tabs become spaces.
QString ShortText(const QString &text, int max);
