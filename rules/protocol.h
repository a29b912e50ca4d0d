#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>
#include <QtAlgorithms>
#include <QtEndian>

#include <cstring>

// The messenger's wire protocol: TCP over IPv4, plain bytes, no framing. The
// bytes of one send are one command, and the bytes of one read (at most 262144)
// are taken as one command. Keywords compare byte for byte, case-sensitive.
//
//   "bye"                          client -> server: leaving; server -> clients: stopping
//   "list" { " " address }         server -> every client after each arrival and "bye"
//   "msg " target " " text         client -> server
//   "msg " sender " " text         server -> each client at target (or "all")
//
// A receiver recognises "bye" only as the whole data, "list" by the first 4
// bytes and "msg" by the first 3; for "msg" the 4th byte is dropped unseen, the
// address runs to the first space and the text is everything after it (no
// space: the address is empty and the text is the rest).
//
// Sends that arrive close together can come in one read. A client cuts such a
// read behind each roster (SplitServerCommands): a roster holds only digits,
// dots and spaces, so the first other byte after "list" starts the next
// command. A "msg" runs to the end of the read, as its text may hold any byte:
// two messages, or a "bye" behind a message, stay one command.

namespace Protocol
{
inline const QByteArray Bye = QByteArrayLiteral("bye");
inline const QByteArray List = QByteArrayLiteral("list");
inline const QByteArray Msg = QByteArrayLiteral("msg");
inline const QByteArray All = QByteArrayLiteral("all");
} // namespace Protocol

inline bool IsByeCommand(const QByteArray &data)
{
    return data == Protocol::Bye;
}
inline bool IsListCommand(const QByteArray &data)
{
    return data.startsWith(Protocol::List);
}
inline bool IsMsgCommand(const QByteArray &data)
{
    return data.startsWith(Protocol::Msg);
}

// Takes a "msg" apart: drops the first 4 bytes, then splits at the first space.
void SplitMsgCommand(const QByteArray &data, QByteArray &address, QByteArray &text);

// "msg " + address + " " + text
QByteArray MsgCommand(QByteArrayView address, QByteArrayView text);

// Makes the "msg" in `data`, whose text is the view `text` into it (as
// ParseClientCommand gives it), into "msg " + sender + " " + text, in place:
// the text is moved at most, never copied out. `sender` must not point into
// `data`. Inline: the server rewrites every message it relays.
inline void SetMsgSender(QByteArray &data, QByteArrayView text, QByteArrayView sender)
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

// "list", then " " + address for each one; no trailing space.
QByteArray ListCommand(const QList<QByteArray> &addresses);

// What the server makes of one read from a client.
struct ServerCommand
{
    enum class Kind
    {
        Ignore, // anything else, the empty read included
        Bye,    // exactly "bye"
        Msg     // starts with "msg"
    };
    Kind kind = Kind::Ignore;
    // Views into the data parsed, valid while it lives unchanged: the relay
    // path copies the text once, into the command it sends on.
    QByteArrayView target; // Msg: the address named by the sender
    QByteArrayView body;   // Msg: the text, relayed unchanged
    // Msg: the target holds a CR or an LF, which the log must not take as a
    // line break of its own.
    bool targetHasLineBreak = false;
};
namespace ProtocolScan
{
// The first byte from `at` on that is a space or below it (a line break or
// another control byte), else `end`. Eight bytes a step while eight remain: in
// a word w, (w - 0x21 in each byte) & ~w & the top bits has its lowest set
// bit in the first byte below 0x21. A byte there borrows and has its top bit
// clear; no byte before it borrows, and one whose top bit the subtraction
// leaves set has it set already. The bytes after the first may show falsely.
inline const char *FirstSpaceOrControl(const char *at, const char *end)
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

// Where the target of a "msg" whose rest starts at `rest` ends, when `at`
// in it is a control byte before any space: the first space past it, else
// `end` (no target then); `lineBreak` tells whether that target holds a CR or an LF.
const char *TargetEndPastControl(const char *rest, const char *at, const char *end, bool &lineBreak);
} // namespace ProtocolScan

inline ServerCommand ParseClientCommand(const QByteArray &data)
{
    // One pass over the read, as SplitMsgCommand and the keyword tests would
    // take it; inline, as the server takes every message apart with it.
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
    const char *space = ProtocolScan::FirstSpaceOrControl(rest, end);
    bool lineBreak = false;
    if (space != end && *space != ' ')
    {
        // A control byte before any space: the space is searched for past it.
        space = ProtocolScan::TargetEndPastControl(rest, space, end, lineBreak);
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

// What a client makes of one read from the server.
struct ClientCommand
{
    enum class Kind
    {
        Ignore,
        Bye,  // exactly "bye"
        List, // starts with "list"
        Msg   // starts with "msg"
    };
    Kind kind = Kind::Ignore;
    // List: the roster's rows in order. The rest after "list" is cut at every
    // space, and each element at its line breaks; empty pieces give no row.
    QStringList roster;
    QByteArray sender; // Msg
    QByteArray text;   // Msg
};
// One command of what a client reads from the server; see SplitServerCommands.
ClientCommand ParseServerCommand(const QByteArray &data);

// One read from the server as the commands it holds, in order: cut behind each
// "list" at the first byte that is not a digit, a dot or a space. The parts
// together are the data; a read with nothing glued is its only part (an empty
// read included).
QList<QByteArray> SplitServerCommands(const QByteArray &data);
