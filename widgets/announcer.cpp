#include "announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace
{
// The widget that carries an announcement: no size, no focus, no painting.
class AnnouncementCarrier : public QWidget
{
    Q_OBJECT

public:
    explicit AnnouncementCarrier(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("announcement"));
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(0, 0, 0, 0);
        hide();
    }
};

QAccessibleInterface *CarrierAccessible(const QString &key, QObject *object)
{
    // Returning nullptr for other classes leaves them to the remaining factories and Qt's own.
    if (key == QLatin1String("AnnouncementCarrier") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Notification);
    return nullptr;
}
} // namespace

QString ShortText(const QString &text, int max)
{
    QString out = text;
    for (QChar &c : out)
    {
        if (c.category() == QChar::Other_Control && c != u'\n' && c != u'\t')
            c = u' ';
    }
    if (out.size() <= max)
        return out;
    // One place goes to the ellipsis: at max 300, a 301-character text keeps 299, or 298 if the
    // 299th is a high surrogate.
    int keep = std::max(0, max - 1);
    if (keep > 0 && out.at(keep - 1).isHighSurrogate())
        --keep;
    out.truncate(keep);
    out += QChar(0x2026);
    return out;
}

Announcer::Announcer(QWidget *window) : QObject(window), m_window(window)
{
    static const bool installed = []
    {
        QAccessible::installFactory(CarrierAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    m_carrier = new AnnouncementCarrier(window);
    m_hide.setSingleShot(true);
    m_hide.setInterval(HoldMs);
    connect(&m_hide, &QTimer::timeout, m_carrier, &QWidget::hide);
    m_pace.setSingleShot(true);
    m_pace.setTimerType(Qt::PreciseTimer);
    m_pace.setInterval(IntervalMs);
    connect(&m_pace, &QTimer::timeout, this, &Announcer::sayTally);
}

void Announcer::announce(const QString &text)
{
    if (!m_window->isActiveWindow())
        return;
    // Each announcement appears anew, so the reader speaks it even when
    // the one before is still up.
    m_carrier->hide();
    m_carrier->setAccessibleName(ShortText(text, MaxLength));
    m_carrier->show();
    // Restarts a running timer, so an earlier announcement's timeout cannot cut this one short.
    m_hide.start();
}

void Announcer::announceMessage(const QString &sender, const QString &text)
{
    if (!m_window->isActiveWindow())
        return;
    if (m_pace.isActive())
    {
        m_tally.add(sender, text);
        return;
    }
    announce(SenderLine(sender, text));
    m_pace.start();
}

void Announcer::sayTally()
{
    if (m_tally.isEmpty())
        return;
    const QString newest = SenderLine(m_tally.newestSender(), m_tally.newestText());
    announce(m_tally.messages() == 1 ? newest : m_tally.summary() + QStringLiteral(". ") + newest);
    m_tally.clear();
    // What comes meanwhile waits for the next summary.
    m_pace.start();
}

QString Announcer::current() const
{
    return m_carrier->isVisible() ? m_carrier->accessibleName() : QString();
}

#include "announcer.moc"
