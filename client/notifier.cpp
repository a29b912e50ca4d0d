#include "notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <algorithm>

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

QString NotificationBody(const QString &text, int max, bool markup)
{
    const bool cut = text.size() > max;
    qsizetype keep = text.size();
    if (cut)
    {
        // Room for the ellipsis, and never half of a surrogate pair.
        keep = std::max(0, max - 1);
        if (keep > 0 && text.at(keep - 1).isHighSurrogate())
            --keep;
    }
    QString body = text.left(keep);
    // The bus takes no NUL, and servers draw other control characters as boxes.
    for (QChar &c : body)
    {
        if (c.category() == QChar::Other_Control && c != u'\n' && c != u'\t')
            c = u' ';
    }
    if (cut)
        body += QChar(0x2026);
    // Cut first, then escaped: no entity is cut in half.
    return markup ? body.toHtmlEscaped() : body;
}

Notifier::Notifier(QObject *parent) : Notifier(QDBusConnection::sessionBus(), parent) {}

Notifier::Notifier(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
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

void Notifier::notify(const QString &summary, const QString &body)
{
    if (!m_bus.isConnected())
        return;
    if (!m_entries.contains(summary) && m_entries.size() >= MaxSenders)
    {
        // Forget the senders whose notification is settled: theirs stays up
        // but is no longer updated.
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = it->pending ? std::next(it) : m_entries.erase(it);
        if (m_entries.size() >= MaxSenders)
            return;
    }
    Entry &entry = m_entries[summary];
    entry.body = body;
    if (entry.id != 0 && !entry.closed && !entry.pending && entry.sent.hasExpired(BurstMs))
    {
        close(entry.id);
        entry.closed = true;
    }
    if (entry.pending)
    {
        // One call at a time per sender: the reply names the notification
        // the newest text then replaces.
        entry.changed = true;
        return;
    }
    send(summary, entry);
}

void Notifier::send(const QString &summary, Entry &entry)
{
    QDBusMessage call = Call(QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("net.quillet.QuilletClient")},
                            {QStringLiteral("category"), QStringLiteral("im.received")}};
    call << QStringLiteral("Quillet Client") << (entry.closed ? 0u : entry.id)
         << QStringLiteral("net.quillet.QuilletClient") << summary << bodyText(entry.body)
         << QStringList{QStringLiteral("default"), QStringLiteral("Show")} << hints << -1;
    entry.pending = true;
    entry.changed = false;
    entry.sent.start();
    entry.generation = ++m_generation;
    const quint64 generation = entry.generation;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, summary, generation](QDBusPendingCallWatcher *w)
            {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                const auto it = m_entries.find(summary);
                if (it == m_entries.end() || it->generation != generation)
                {
                    // Withdrawn while the call was under way.
                    if (reply.isValid())
                        close(reply.value());
                    return;
                }
                it->pending = false;
                if (!reply.isValid())
                {
                    // No server: the text is dropped, and the next message tries again.
                    it->changed = false;
                    return;
                }
                it->id = reply.value();
                it->closed = false;
                if (it->changed)
                    send(summary, *it);
            });
}

void Notifier::closeAll()
{
    for (const Entry &entry : std::as_const(m_entries))
    {
        if (entry.id != 0)
            close(entry.id);
    }
    m_entries.clear();
}

void Notifier::close(uint id)
{
    QDBusMessage call = Call(QStringLiteral("CloseNotification"));
    call << id;
    m_bus.asyncCall(call);
}

QString Notifier::bodyText(const QString &body) const
{
    return NotificationBody(body, MaxBodyLength, !m_plainBody);
}

void Notifier::onActionInvoked(uint id, const QString &action)
{
    if (action != QLatin1String("default"))
        return;
    for (const Entry &entry : std::as_const(m_entries))
    {
        if (entry.id == id)
        {
            emit activated();
            return;
        }
    }
}

void Notifier::onClosed(uint id, uint)
{
    // Kept, so an action the server reports after closing still counts.
    for (Entry &entry : m_entries)
    {
        if (entry.id == id)
            entry.closed = true;
    }
}
