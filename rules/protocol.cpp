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

const char *ProtocolScan::TargetEndPastControl(const char *rest, const char *at, const char *end, bool &lineBreak)
{
    const void *found = std::memchr(at, ' ', size_t(end - at));
    const char *space = found ? static_cast<const char *>(found) : end;
    lineBreak = space != end &&
                (std::memchr(rest, '\n', size_t(space - rest)) || std::memchr(rest, '\r', size_t(space - rest)));
    return space;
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
