#include "protocol.h"
#include "splitstring.h"

#include "textlines.h"

#include <cstring>

namespace
{
// The address and the text of a "msg", as views into it.
void SplitMsgView(QByteArrayView data, QByteArrayView &address, QByteArrayView &text)
{
    const QByteArrayView rest = data.size() > 4 ? data.sliced(4) : QByteArrayView();
    const qsizetype space = rest.indexOf(' ');
    if (space < 0)
    {
        address = QByteArrayView();
        text = rest;
        return;
    }
    address = rest.first(space);
    text = rest.sliced(space + 1);
}

bool IsRosterByte(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == ' ';
}
} // namespace

void SplitMsgCommand(const QByteArray &data, QByteArray &address, QByteArray &text)
{
    QByteArrayView a;
    QByteArrayView t;
    SplitMsgView(data, a, t);
    address = a.toByteArray();
    text = t.toByteArray();
}

QByteArray MsgCommand(QByteArrayView address, QByteArrayView text)
{
    QByteArray out(5 + address.size() + text.size(), Qt::Uninitialized);
    char *p = out.data();
    std::memcpy(p, "msg ", 4);
    p += 4;
    if (!address.isEmpty())
        std::memcpy(p, address.data(), size_t(address.size()));
    p += address.size();
    *p++ = ' ';
    if (!text.isEmpty())
        std::memcpy(p, text.data(), size_t(text.size()));
    return out;
}

void SetMsgSender(QByteArray &data, QByteArrayView text, QByteArrayView sender)
{
    // Where the text starts; a "msg" with no text ends at its head.
    const qsizetype oldHead = text.isNull() ? data.size() : text.data() - data.constData();
    const qsizetype newHead = 5 + sender.size();
    if (newHead > oldHead)
        data.insert(oldHead, newHead - oldHead, ' ');
    else if (newHead < oldHead)
        data.remove(newHead, oldHead - newHead);
    char *p = data.data();
    std::memcpy(p, "msg ", 4);
    if (!sender.isEmpty())
        std::memcpy(p + 4, sender.data(), size_t(sender.size()));
    p[newHead - 1] = ' ';
}

QByteArray ListCommand(const QList<QByteArray> &addresses)
{
    // Sized once: a roster is made on every arrival, and growing it step by
    // step would leave a trail of freed blocks behind the connections made meanwhile.
    qsizetype size = Protocol::List.size();
    for (const QByteArray &a : addresses)
        size += 1 + a.size();
    QByteArray out;
    out.reserve(size);
    out.append(Protocol::List);
    for (const QByteArray &a : addresses)
        out.append(' ').append(a);
    return out;
}

ServerCommand ParseClientCommand(const QByteArray &data)
{
    ServerCommand command;
    if (IsByeCommand(data))
    {
        command.kind = ServerCommand::Kind::Bye;
    }
    else if (IsMsgCommand(data))
    {
        command.kind = ServerCommand::Kind::Msg;
        SplitMsgView(data, command.target, command.body);
    }
    return command;
}

ClientCommand ParseServerCommand(const QByteArray &data)
{
    ClientCommand command;
    if (IsByeCommand(data))
    {
        command.kind = ClientCommand::Kind::Bye;
    }
    else if (IsListCommand(data))
    {
        command.kind = ClientCommand::Kind::List;
        QList<QByteArray> elements;
        SplitString(data.mid(4), elements, ' ');
        for (const QByteArray &element : elements)
            for (const QString &line : SplitLines(QString::fromUtf8(element)))
            {
                // A line break next to a space or another break holds no address:
                // an empty row would be a recipient nobody has.
                if (!line.isEmpty())
                    command.roster.append(line);
            }
    }
    else if (IsMsgCommand(data))
    {
        command.kind = ClientCommand::Kind::Msg;
        SplitMsgCommand(data, command.sender, command.text);
    }
    return command;
}

QList<QByteArray> SplitServerCommands(const QByteArray &data)
{
    QList<QByteArray> parts;
    qsizetype start = 0;
    while (QByteArrayView(data).sliced(start).startsWith(Protocol::List))
    {
        qsizetype end = start + Protocol::List.size();
        while (end < data.size() && IsRosterByte(data.at(end)))
            ++end;
        if (end == data.size())
            break;
        parts.append(data.sliced(start, end - start));
        start = end;
    }
    // Nothing glued: the read itself, shared rather than copied.
    parts.append(start == 0 ? data : data.sliced(start));
    return parts;
}
