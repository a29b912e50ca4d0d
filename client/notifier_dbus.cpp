// The notifier on Linux and other freedesktop systems: the notification
// server on the session bus.
#include "notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace
{
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage Call(const QString &method)
{
    return QDBusMessage::createMethodCall(Service, Path, Interface, method);
}
} // namespace

Notifier::Notifier(QObject *parent) : Notifier(QDBusConnection::sessionBus(), parent) {}

Notifier::Notifier(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    m_pace.setSingleShot(true);
    // Never early: at most one call an interval.
    m_pace.setTimerType(Qt::PreciseTimer);
    m_pace.setInterval(m_interval);
    connect(&m_pace, &QTimer::timeout, this,
            [this]
            {
                if (m_changed && !m_pending)
                    send();
            });
    if (!m_bus.isConnected())
        return;
    m_bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(Call(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *w)
            {
                const QDBusPendingReply<QStringList> reply = *w;
                if (reply.isValid())
                    m_plainBody = !reply.value().contains(QStringLiteral("body-markup"));
                w->deleteLater();
            });
}

void Notifier::notify(const QString &sender, const QString &text)
{
    if (!m_bus.isConnected())
        return;
    // While a call is under way its answer is awaited first (one call at a
    // time): a message then still updates that notification.
    if (!m_burst.isEmpty() && !m_pending && m_lastMessage.hasExpired(m_interval))
    {
        // The burst is over: its notification goes, and this one is news,
        // shown at once.
        if (m_id != 0)
            close(m_id);
        m_id = 0;
        m_closed = false;
        m_burst.clear();
        m_pace.stop();
    }
    m_burst.add(sender, text);
    m_lastMessage.start();
    m_changed = true;
    // One call at a time, and at most one an interval: the reply names the
    // notification the newest text then replaces.
    if (!m_pending && !m_pace.isActive())
        send();
}

void Notifier::send()
{
    QString summary;
    QString body;
    if (m_burst.oneSender())
    {
        summary = m_burst.newestSender();
        body = m_burst.newestText();
    }
    else
    {
        summary = m_burst.summary();
        body = m_burst.newestLines().join(u'\n');
    }
    QDBusMessage call = Call(QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("net.quillet.QuilletClient")},
                            {QStringLiteral("category"), QStringLiteral("im.received")}};
    call << QStringLiteral("Quillet Client") << (m_closed ? 0u : m_id) << QStringLiteral("net.quillet.QuilletClient")
         << summary << NotificationBody(body, MaxBodyLength, !m_plainBody)
         << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints << -1;
    m_pending = true;
    m_changed = false;
    m_pace.start();
    const quint64 generation = ++m_generation;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher *w)
            {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (generation != m_generation)
                {
                    // Withdrawn while the call was under way.
                    if (reply.isValid())
                        close(reply.value());
                    return;
                }
                m_pending = false;
                if (!reply.isValid())
                {
                    // No server: the text is dropped, and the next message tries again.
                    m_changed = false;
                    return;
                }
                // A server may answer a replacement with a new id: the old one
                // stays among those to withdraw.
                m_id = reply.value();
                if (m_shown.size() >= MaxKeptIds)
                {
                    // Those the server has closed are forgotten first.
                    for (const uint gone : std::as_const(m_gone))
                        m_shown.remove(gone);
                    m_gone.clear();
                }
                m_shown.insert(m_id);
                m_closed = false;
                if (m_changed && !m_pace.isActive())
                    send();
            });
}

void Notifier::closeAll()
{
    for (const uint id : std::as_const(m_shown))
        close(id);
    m_shown.clear();
    m_gone.clear();
    m_id = 0;
    m_closed = false;
    m_pending = false;
    m_changed = false;
    m_pace.stop();
    m_burst.clear();
    // A reply still on its way is for a notification already withdrawn.
    ++m_generation;
}

void Notifier::close(uint id)
{
    QDBusMessage call = Call(QStringLiteral("CloseNotification"));
    call << id;
    m_bus.asyncCall(call);
}

void Notifier::onActionInvoked(uint id, const QString &action)
{
    if (action == QLatin1String("default") && (id == m_id || m_shown.contains(id)))
        emit activated();
}

void Notifier::onClosed(uint id, uint)
{
    // The id is kept, so an action the server reports after closing still
    // counts (a bubble fading out can still be clicked).
    if (id == m_id)
        m_closed = true;
    if (m_shown.contains(id))
        m_gone.insert(id);
}
