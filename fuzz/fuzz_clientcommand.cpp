// A client's handling of one read from the server: the commands it holds
// (SplitServerCommands), and each one's parse (ParseServerCommand).
// Properties: the parts together are the read; every part but the last is a
// roster of digits, dots and spaces, and each part after the first starts
// with another byte; a read that is not a roster at its start is one part.
// The roster never holds an empty row nor a line break, and its rows keep
// every character of the list but the separators; a roster the server builds
// with ListCommand reads back row for row, and glued to what follows it reads
// back the same; a "msg" is cut at the first space past byte 4 with nothing
// lost; anything else is ignored.
#include "fuzzcheck.h"
#include "protocol.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace
{
// The text of a list's fields without its separators (spaces, CR, LF).
QString WithoutSeparators(const QByteArray &fields)
{
    QString all;
    for (const QByteArray &element : fields.split(' '))
        all += QString::fromUtf8(element);
    all.remove(QLatin1Char('\r'));
    all.remove(QLatin1Char('\n'));
    return all;
}

void CheckRosterRoundTrip(const QByteArray &data)
{
    // Addresses as the server would hold them: non-empty, no space or line break.
    QList<QByteArray> addresses;
    QStringList expected;
    for (const QByteArray &piece : data.split(','))
    {
        const QString text = QString::fromUtf8(piece);
        if (piece.isEmpty() || text.toUtf8() != piece || piece.contains(' ') || piece.contains('\r') ||
            piece.contains('\n'))
            continue;
        addresses.append(piece);
        expected.append(text);
    }
    const ClientCommand command = ParseServerCommand(ListCommand(addresses));
    FUZZ_CHECK(command.kind == ClientCommand::Kind::List);
    FUZZ_CHECK(command.roster == expected);

    // Rosters of dotted addresses, glued to each other and to a message.
    bool dotted = true;
    for (const QByteArray &a : addresses)
        dotted = dotted && !a.isEmpty() &&
                 std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (!dotted)
        return;
    const QByteArray roster = ListCommand(addresses);
    const QByteArray message = MsgCommand("10.0.0.5", data);
    const QList<QByteArray> parts = SplitServerCommands(roster + roster + message);
    FUZZ_CHECK(parts.size() == 3 && parts[0] == roster && parts[1] == roster && parts[2] == message);
}

bool IsRosterByte(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == ' ';
}

void CheckSplit(const QByteArray &data)
{
    const QList<QByteArray> parts = SplitServerCommands(data);
    FUZZ_CHECK(!parts.isEmpty());
    QByteArray joined;
    for (qsizetype i = 0; i < parts.size(); ++i)
    {
        const QByteArray &part = parts[i];
        joined += part;
        const bool last = i + 1 == parts.size();
        if (!last)
        {
            FUZZ_CHECK(part.startsWith("list"));
            FUZZ_CHECK(std::all_of(part.begin() + 4, part.end(), IsRosterByte));
        }
        if (i > 0)
            FUZZ_CHECK(!part.isEmpty() && !IsRosterByte(part.front()));
        // A roster is cut where it ends, so none runs on into another command.
        if (part.startsWith("list"))
            FUZZ_CHECK(std::all_of(part.begin() + 4, part.end(), IsRosterByte));
    }
    FUZZ_CHECK(joined == data);
    if (!data.startsWith("list"))
        FUZZ_CHECK(parts.size() == 1);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));
    const ClientCommand command = ParseServerCommand(data);
    CheckRosterRoundTrip(data);
    CheckSplit(data);

    if (command.kind != ClientCommand::Kind::List)
        FUZZ_CHECK(command.roster.isEmpty());
    if (command.kind != ClientCommand::Kind::Msg)
        FUZZ_CHECK(command.sender.isEmpty() && command.text.isEmpty());

    if (data == "bye")
    {
        FUZZ_CHECK(command.kind == ClientCommand::Kind::Bye);
    }
    else if (data.startsWith("list"))
    {
        FUZZ_CHECK(command.kind == ClientCommand::Kind::List);
        for (const QString &row : command.roster)
        {
            FUZZ_CHECK(!row.isEmpty());
            FUZZ_CHECK(!row.contains(QLatin1Char('\r')) && !row.contains(QLatin1Char('\n')));
        }
        FUZZ_CHECK(command.roster.join(QString()) == WithoutSeparators(data.mid(4)));
    }
    else if (data.startsWith("msg"))
    {
        FUZZ_CHECK(command.kind == ClientCommand::Kind::Msg);
        FUZZ_CHECK(!command.sender.contains(' '));
        const QByteArray rest = data.mid(4);
        const bool spaced = rest.contains(' ');
        FUZZ_CHECK((spaced ? command.sender + ' ' + command.text : command.text) == rest);
    }
    else
    {
        FUZZ_CHECK(command.kind == ClientCommand::Kind::Ignore);
    }
    return 0;
}
