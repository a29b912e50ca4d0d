#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringList>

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
// the text is moved at most, never copied out. `sender` must not point into `data`.
void SetMsgSender(QByteArray &data, QByteArrayView text, QByteArrayView sender);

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
ServerCommand ParseClientCommand(const QByteArray &data);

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
