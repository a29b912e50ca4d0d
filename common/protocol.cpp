#include "protocol.h"

void SplitMsgCommand(const QByteArray &data, QByteArray &address, QByteArray &text)
{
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
