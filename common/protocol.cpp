/*
 * Builds and parses the text commands exchanged by client and server. Both parsers test for the
 * command kind in turn, then cut the payload with the shared helpers: SplitMsgCommand for a
 * message and SplitAtDelimiter for a list. Data that matches no kind comes back as a
 * default-constructed command.
 */
#include "protocol.h"

#include "textlines.h"

void SplitMsgCommand(const QByteArray &data, QByteArray &address, QByteArray &text)
{
    // Skips "msg " and cuts at the first space only: "msg a b c" gives address "a" and text "b c",
    // while "msg hi" gives no address and text "hi".
    const QByteArray rest = data.mid(4);
    const qsizetype space = rest.indexOf(' ');
    if (space < 0)
    {
        address.clear();
        text = rest;
        return;
    }
    address = rest.left(space);
    text = rest.mid(space + 1);
}

QByteArray MsgCommand(const QByteArray &address, const QByteArray &text)
{
    QByteArray out;
    out.reserve(5 + address.size() + text.size());
    out.append("msg ").append(address).append(' ').append(text);
    return out;
}

QByteArray ListCommand(const QList<QByteArray> &addresses)
{
    QByteArray out = Protocol::List;
    for (const QByteArray &a : addresses)
        out.append(' ').append(a);
    return out;
}

QList<QByteArray> SplitAtDelimiter(const QByteArray &text, char delimiter)
{
    QList<QByteArray> out;
    qsizetype start = 0;
    // Empty pieces between delimiters are kept, but a final delimiter adds none: "a,,b," cut at
    // commas gives "a", "" and "b".
    while (start < text.size())
    {
        qsizetype p = text.indexOf(delimiter, start);
        if (p < 0)
            p = text.size();
        out.append(text.mid(start, p - start));
        start = p + 1;
    }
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
        SplitMsgCommand(data, command.target, command.body);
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
        // The space after the word stays in: "list a b" leaves " a b", whose empty first piece is
        // dropped below.
        for (const QByteArray &element : SplitAtDelimiter(data.mid(4), ' '))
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
