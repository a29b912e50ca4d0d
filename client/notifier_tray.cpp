// The notifier where there is no session bus (Windows): the message balloon,
// or toast, of an icon in the system tray. The burst rules are those of the
// bus: the first message of a burst is shown at once, later ones update it at
// most once an interval, and a message after a quiet interval is news again.
// Showing a message replaces the one before, and is done at once: nothing
// is awaited.
#include "notifier.h"

#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>

Notifier::Notifier(QObject *parent) : QObject(parent)
{
    m_pace.setSingleShot(true);
    m_pace.setTimerType(Qt::PreciseTimer);
    m_pace.setInterval(m_interval);
    connect(&m_pace, &QTimer::timeout, this,
            [this]
            {
                if (m_changed)
                    send();
            });
}

void Notifier::notify(const QString &sender, const QString &text)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    if (!m_burst.isEmpty() && m_lastMessage.hasExpired(m_interval))
    {
        m_burst.clear();
        m_pace.stop();
    }
    m_burst.add(sender, text);
    m_lastMessage.start();
    m_changed = true;
    if (!m_pace.isActive())
        send();
}

void Notifier::send()
{
    if (!m_tray)
    {
        // The window's icon, else one of the style's: a tray icon without
        // one is not shown, nor is its message.
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull())
            icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation);
        m_tray = new QSystemTrayIcon(icon, this);
        m_tray->setToolTip(QStringLiteral("Quillet Client"));
        connect(m_tray, &QSystemTrayIcon::messageClicked, this, &Notifier::activated);
        connect(m_tray, &QSystemTrayIcon::activated, this, &Notifier::activated);
    }
    const bool one = m_burst.oneSender();
    const QString summary = one ? m_burst.newestSender() : m_burst.summary();
    const QString body = one ? m_burst.newestText() : m_burst.newestLines().join(u'\n');
    m_tray->show();
    // The shell draws the text as it is: no markup to escape.
    m_tray->showMessage(summary, NotificationBody(body, MaxBodyLength, false), QSystemTrayIcon::Information);
    m_changed = false;
    m_pace.start();
}

void Notifier::closeAll()
{
    // Hiding the icon takes its message away.
    if (m_tray)
        m_tray->hide();
    m_changed = false;
    m_pace.stop();
    m_burst.clear();
}
