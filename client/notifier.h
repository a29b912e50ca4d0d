#pragma once

#include "messagetally.h"

#ifdef QUILLET_NOTIFY_DBUS
#include <QDBusConnection>
#endif
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class QSystemTrayIcon;

// Desktop notifications: through the notification server on the session bus
// (org.freedesktop.Notifications) where there is D-Bus, else as the message of
// an icon in the system tray (Windows), shown while a burst lasts. A burst of messages, however many senders
// it has, is one notification, updated in place at most once an interval;
// activating one raises the window, and closeAll withdraws every notification
// this has asked for. Every call is asynchronous: without a bus or a server
// (or a system tray) nothing is shown and nothing waits.
class Notifier : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxBodyLength = 200;
    // A message within this time of the one before belongs to the same burst
    // and updates its notification, at most once in this time; a later one is
    // news again and gets a notification of its own in place of the old one,
    // so that it is seen and heard as new.
    static constexpr int IntervalMs = 2000;

    // On the session bus, or in the system tray.
    explicit Notifier(QObject *parent = nullptr);
#ifdef QUILLET_NOTIFY_DBUS
    Notifier(const QDBusConnection &bus, QObject *parent = nullptr);
#endif

    // Tells of a message. The first of a burst is shown at once: the sender
    // as summary, the text as body. The burst's later ones update it when the
    // interval since the last call has passed: one sender's newest text, or,
    // from several senders, "N messages from M senders" over the newest
    // messages, newest first. The body is cut to MaxBodyLength characters
    // and, for a server that reads markup, escaped.
    void notify(const QString &sender, const QString &text);
    // Withdraws every notification this has shown, replaced ones included,
    // and any still being asked for; the next message starts a new burst.
    void closeAll();

    void setInterval(int ms);
    int interval() const { return m_interval; }

signals:
    // The user activated one of this notifier's notifications.
    void activated();

private:
    void send();

    int m_interval = IntervalMs;
    MessageTally m_burst;
    QElapsedTimer m_lastMessage;
    // Runs for an interval after each call: until it ends, updates wait.
    QTimer m_pace;
    bool m_changed = false;
#ifdef QUILLET_NOTIFY_DBUS
private slots:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    void close(uint id);

    QDBusConnection m_bus;
    // The burst's notification; 0 before the server has named it.
    uint m_id = 0;
    // The server closed it: the next update is a new notification.
    bool m_closed = false;
    bool m_pending = false;
    quint64 m_generation = 0;
    // Every id the server gave since the last closeAll, for closeAll and for
    // actions; past MaxKeptIds those the server reported closed (m_gone) go.
    static constexpr int MaxKeptIds = 256;
    QSet<uint> m_shown;
    QSet<uint> m_gone;
    // Unknown until the server answers; escaped meanwhile, as most servers read markup.
    bool m_plainBody = false;
#else
    // Made on the first message, hidden (its message with it) by closeAll.
    QSystemTrayIcon *m_tray = nullptr;
#endif
};

// The body of a notification: text cut to max characters ("…" last when cut,
// never between the two halves of a surrogate pair), control characters other
// than line breaks and tabs as spaces, and escaped when the server reads markup.
QString NotificationBody(const QString &text, int max, bool markup);
