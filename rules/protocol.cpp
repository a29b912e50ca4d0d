#include "protocol.h"
#include "splitstring.h"

#include "textlines.h"

#include <QtAlgorithms>
#include <QtEndian>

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

// The first byte from `at` on that is a space or below it (a line break or
// another control byte), else `end`. Eight bytes a step while eight remain: in
// a word w, (w - 0x21 in each byte) & ~w & the top bits has its lowest set
// bit in the first byte below 0x21. A byte there borrows and has its top bit
// clear; no byte before it borrows, and one whose top bit the subtraction
// leaves set has it set already. The bytes after the first may show falsely.
const char *FirstSpaceOrControl(const char *at, const char *end)
{
    constexpr quint64 Ones = 0x0101010101010101ULL;
    constexpr quint64 Tops = 0x8080808080808080ULL;
    for (; end - at >= 8; at += 8)
    {
        quint64 word;
        std::memcpy(&word, at, sizeof word);
        word = qFromLittleEndian(word);
        const quint64 below = (word - Ones * 0x21) & ~word & Tops;
        if (below != 0)
            return at + qCountTrailingZeroBits(below) / 8;
    }
    while (at != end && static_cast<unsigned char>(*at) > ' ')
        ++at;
    return at;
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
    // One pass over the read, as SplitMsgView and the keyword tests would take
    // it: this runs for every message relayed.
    ServerCommand command;
    const char *const begin = data.constData();
    const qsizetype size = data.size();
    if (size == 3 && std::memcmp(begin, "bye", 3) == 0)
    {
        command.kind = ServerCommand::Kind::Bye;
        return command;
    }
    if (size < 3 || std::memcmp(begin, "msg", 3) != 0)
        return command;
    command.kind = ServerCommand::Kind::Msg;
    if (size <= 4)
        return command;
    const char *const rest = begin + 4;
    const char *const end = begin + size;
    // The usual target is an address: printable bytes up to the space. A scan
    // that stops at any byte up to the space finds that space and, on the way,
    // tells that the target holds no line break.
    const char *space = FirstSpaceOrControl(rest, end);
    bool lineBreak = false;
    if (space != end && *space != ' ')
    {
        // A control byte before any space: the space is searched for past it.
        const void *found = std::memchr(space, ' ', size_t(end - space));
        space = found ? static_cast<const char *>(found) : end;
        lineBreak = space != end &&
                    (std::memchr(rest, '\n', size_t(space - rest)) || std::memchr(rest, '\r', size_t(space - rest)));
    }
    if (space == end)
    {
        command.body = QByteArrayView(rest, end - rest);
        return command;
    }
    command.target = QByteArrayView(rest, space - rest);
    command.targetHasLineBreak = lineBreak;
    command.body = QByteArrayView(space + 1, end - space - 1);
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
