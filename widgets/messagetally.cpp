/*
 * Keeps a running count, a bounded set of distinct senders and a short list of the newest
 * messages, which the text methods read on demand until a clear starts the tally afresh.
 */
#include "messagetally.h"

QString SenderLine(const QString &sender, const QString &text)
{
    return sender.isEmpty() ? text : sender + QStringLiteral(": ") + text;
}

void MessageTally::add(const QString &sender, const QString &text)
{
    ++m_messages;
    if (!m_senders.contains(sender))
    {
        // A lying server can make up any number of senders: they are counted
        // up to a bound, not kept.
        if (m_senders.size() < MaxCountedSenders)
            m_senders.insert(sender);
        else
            m_moreSenders = true;
    }
    // Appending before trimming keeps the newest at the end: a sixth message pushes out the first,
    // leaving five.
    m_newest.append({sender, text});
    if (m_newest.size() > KeptNewest)
        m_newest.removeFirst();
}

void MessageTally::clear()
{
    m_messages = 0;
    m_senders.clear();
    m_moreSenders = false;
    m_newest.clear();
}

QString MessageTally::summary() const
{
    const QString messages =
        m_messages == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(m_messages);
    QString senders =
        m_senders.size() == 1 ? QStringLiteral("1 sender") : QStringLiteral("%1 senders").arg(m_senders.size());
    // The set stops growing at its bound, so with 10001 distinct senders this reads "more than
    // 10000 senders".
    if (m_moreSenders)
        senders = QStringLiteral("more than ") + senders;
    return messages + QStringLiteral(" from ") + senders;
}

QString MessageTally::newestSender() const
{
    return m_newest.isEmpty() ? QString() : m_newest.constLast().sender;
}

QString MessageTally::newestText() const
{
    return m_newest.isEmpty() ? QString() : m_newest.constLast().text;
}

QStringList MessageTally::newestLines() const
{
    QStringList lines;
    // The list is stored oldest first, so walking it backwards gives newest first.
    for (auto it = m_newest.crbegin(); it != m_newest.crend(); ++it)
        lines << SenderLine(it->sender, it->text);
    return lines;
}
