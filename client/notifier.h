#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

class QDBusMessage;

// Desktop notifications through the notification server on the session bus
// (org.freedesktop.Notifications): one per sender, updated in place while a
// burst goes on, withdrawn when the user comes to the window; activating one
// raises the window. Every call is asynchronous: without a bus or a server
// nothing is shown and nothing waits.
class Notifier : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxBodyLength = 200;
    static constexpr int MaxSenders = 64;
    // A text within this time of the sender's last one belongs to the same
    // burst and updates its notification; a later one is news again and gets
    // a notification of its own in place of the old one, so that it is seen
    // and heard as new.
    static constexpr int BurstMs = 2000;

    // On the session bus.
    explicit Notifier(QObject *parent = nullptr);
    Notifier(const QDBusConnection &bus, QObject *parent = nullptr);

    // Shows summary and body, or updates the notification already shown under
    // the same summary. The body is cut to MaxBodyLength characters and, for
    // a server that reads markup, escaped.
    void notify(const QString &summary, const QString &body);
    // Withdraws every notification this has shown.
    void closeAll();

signals:
    // The user activated one of this notifier's notifications.
    void activated();

private slots:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    struct Entry
    {
        uint id = 0;
        quint64 generation = 0;
        bool pending = false;
        bool changed = false;
        // The server closed it: the next text is a new notification.
        bool closed = false;
        QElapsedTimer sent;
        QString body;
    };
    void send(const QString &summary, Entry &entry);
    void close(uint id);
    QString bodyText(const QString &body) const;

    QDBusConnection m_bus;
    QHash<QString, Entry> m_entries;
    quint64 m_generation = 0;
    // Unknown until the server answers; escaped meanwhile, as most servers read markup.
    bool m_plainBody = false;
};

// The body of a notification: text cut to max characters ("…" last when cut,
// never between the two halves of a surrogate pair), control characters other
// than line breaks and tabs as spaces, and escaped when the server reads markup.
QString NotificationBody(const QString &text, int max, bool markup);
