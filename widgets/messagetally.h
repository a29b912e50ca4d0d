#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// Messages counted together while a burst goes on: how many, from how many
// senders, and the newest few, so that a burst is told as one text however
// many senders it has.
class MessageTally
{
public:
    // The newest messages kept, for the lines a summary shows.
    static constexpr int KeptNewest = 5;
    // Distinct senders counted; past this many a summary says "more than".
    static constexpr int MaxCountedSenders = 10000;

    void add(const QString &sender, const QString &text);
    void clear();
    bool isEmpty() const { return m_messages == 0; }
    qint64 messages() const { return m_messages; }
    // Every message so far came from the same sender.
    bool oneSender() const { return m_senders.size() == 1 && !m_moreSenders; }
    // "N messages from M senders" ("1 sender" for one).
    QString summary() const;
    // The newest message's sender and text.
    QString newestSender() const;
    QString newestText() const;
    // The newest messages, newest first, each "sender: text" (the text alone
    // when it has no sender).
    QStringList newestLines() const;

private:
    struct Message
    {
        QString sender;
        QString text;
    };
    qint64 m_messages = 0;
    QSet<QString> m_senders;
    bool m_moreSenders = false;
    QList<Message> m_newest; // oldest first
};

// "sender: text", or the text alone when there is no sender.
QString SenderLine(const QString &sender, const QString &text);
