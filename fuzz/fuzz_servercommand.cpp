// The server's handling of one read from a client (ParseClientCommand).
// Properties: only the exact "bye" is a bye; a "msg" keeps every byte of its
// body (the data after the first space past byte 4), tells whether its target
// holds a line break, the relayed command ends with that body, and a client
// reading the relayed command gets the server's sender address and the body
// back; anything else is ignored.
#include "fuzzcheck.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));
    const ServerCommand command = ParseClientCommand(data);

    if (data == "bye")
    {
        FUZZ_CHECK(command.kind == ServerCommand::Kind::Bye);
        return 0;
    }
    if (!data.startsWith("msg"))
    {
        FUZZ_CHECK(command.kind == ServerCommand::Kind::Ignore);
        FUZZ_CHECK(command.target.isEmpty() && command.body.isEmpty());
        return 0;
    }

    FUZZ_CHECK(command.kind == ServerCommand::Kind::Msg);
    // The command's fields are views into data: compared as bytes.
    const QByteArray target = command.target.toByteArray();
    const QByteArray body = command.body.toByteArray();
    const QByteArray rest = data.mid(4);
    const qsizetype space = rest.indexOf(' ');
    FUZZ_CHECK(body == (space < 0 ? rest : rest.mid(space + 1)));
    FUZZ_CHECK(target == (space < 0 ? QByteArray() : rest.left(space)));
    FUZZ_CHECK(!target.contains(' '));
    FUZZ_CHECK(command.targetHasLineBreak == (target.contains('\r') || target.contains('\n')));

    const QByteArray sender = QByteArrayLiteral("10.0.0.5");
    const QByteArray relayed = MsgCommand(sender, command.body);
    FUZZ_CHECK(relayed.endsWith(body));
    FUZZ_CHECK(relayed.size() == 4 + sender.size() + 1 + command.body.size());
    const ClientCommand received = ParseServerCommand(relayed);
    FUZZ_CHECK(received.kind == ClientCommand::Kind::Msg);
    FUZZ_CHECK(received.sender == sender);
    FUZZ_CHECK(received.text == body);
    return 0;
}
