#pragma once

#include <QByteArray>
#include <QString>

// The server address file "server.txt" in the current working directory.
//
// Written form: exactly two lines, each ended by CR LF:
//   ip=<IP text as held>
//   port=<port in decimal, no sign, no leading zeros>
// Read form (more lenient): lines end at LF, CR or CR LF; byte 26 ends the file;
// a line "ip=" + at least 2 bytes sets the IP, "port=" + at least 2 bytes sets
// the port, values trimmed of bytes 0..32; keys case-sensitive at the line's
// first byte; the last recognised line of each key wins; anything else is ignored.

inline constexpr quint16 DefaultServerPort = 5600;
inline constexpr char ServerConfigFileName[] = "server.txt";

// Converts a port text: decimal digits with an optional sign, nothing else
// (no blanks). A text that is not a 32-bit integer throws ConvertError with
// "\"<text>\" is an invalid integer". The result keeps the low 16 bits.
quint16 PortFromText(const QString &text);
quint16 PortFromText(const QByteArray &text);

// Sets ip to empty and port to 0, then applies the read rules above to the
// bytes of a file's content, writing each recognised value as it comes. Throws
// ConvertError at a port value that is not an integer (earlier values kept).
void ParseServerConfig(const QByteArray &content, QString &ip, quint16 &port);

// Sets ip to empty and port to 0, then reads server.txt. Throws FileError when
// the file cannot be opened or read ("Cannot read <full path>: <the system's
// reason, in English>"), ConvertError for a port value that is not an integer
// (values read before it are kept).
void ReadServerConfig(QString &ip, quint16 &port);

// Writes server.txt anew with the two lines: beside it first, put in place
// only once the disk holds every byte, with the mode the old file had (a new
// one: 0666 less the umask); a symbolic link is followed and stays. Throws
// FileError on failure ("Cannot write <full path>: <reason>"), the old file
// (or its absence) untouched.
void WriteServerConfig(const QString &ip, quint16 port);

// At a window's first activation: from server.txt when a regular file of that
// name exists, else an empty IP and port 5600 (the file is not created).
void LoadServerSettings(QString &ip, quint16 &port);
