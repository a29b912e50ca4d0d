#include "serverconfig.h"

#include "apperror.h"
#include "systemerror.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

#ifdef Q_OS_UNIX
#include <cerrno>

#include <unistd.h>
#endif

namespace
{

constexpr char EndOfFile = 26;

// Decimal digits with an optional sign, within the signed 32-bit range; no blanks.
std::optional<qint32> ParseInt32(const QByteArray &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    const qint64 limit = negative ? qint64(1) << 31 : (qint64(1) << 31) - 1;
    qint64 value = 0;
    for (; i < text.size(); ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return qint32(negative ? -value : value);
}

[[noreturn]] void ThrowInvalidInteger(const QString &text)
{
    throw ConvertError(QLatin1Char('"') + text + QLatin1String("\" is an invalid integer"));
}

bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

QByteArray Trimmed(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

void ApplyLine(const QByteArray &line, QString &ip, quint16 &port)
{
    if (line.size() >= 5 && line.startsWith("ip="))
        ip = QString::fromUtf8(Trimmed(line.mid(3)));
    else if (line.size() >= 7 && line.startsWith("port="))
        port = PortFromText(Trimmed(line.mid(5)));
}

// The length of the bytes that end in a line end (LF or CR), so a read cut short
// applies only its whole lines.
qsizetype WholeLinesLength(const QByteArray &content)
{
    for (qsizetype i = content.size(); i > 0; --i)
        if (content[i - 1] == '\n' || content[i - 1] == '\r')
            return i;
    return 0;
}

// A failed file operation, naming the file in full and the reason in English:
// "Cannot write /home/me/server.txt: Permission denied".
[[noreturn]] void ThrowFileError(const char *operation, const QString &reason)
{
    const QString path = QFileInfo(QString::fromLatin1(ServerConfigFileName)).absoluteFilePath();
    throw FileError(QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(operation), path, EnglishSystemText(reason)));
}

} // namespace

quint16 PortFromText(const QByteArray &text)
{
    const std::optional<qint32> value = ParseInt32(text);
    if (!value)
        ThrowInvalidInteger(QString::fromUtf8(text));
    return quint16(quint32(*value) & 0xFFFF);
}

quint16 PortFromText(const QString &text)
{
    // Any character outside ASCII becomes bytes that are not digits, and fails.
    const std::optional<qint32> value = ParseInt32(text.toUtf8());
    if (!value)
        ThrowInvalidInteger(text);
    return quint16(quint32(*value) & 0xFFFF);
}

void ParseServerConfig(const QByteArray &content, QString &ip, quint16 &port)
{
    ip.clear();
    port = 0;
    qsizetype end = content.indexOf(EndOfFile);
    if (end < 0)
        end = content.size();
    qsizetype start = 0;
    while (start < end)
    {
        qsizetype stop = start;
        while (stop < end && content[stop] != '\n' && content[stop] != '\r')
            ++stop;
        ApplyLine(content.mid(start, stop - start), ip, port);
        start = stop + 1;
        // A line ends at LF, at CR, or at CR LF taken as one.
        if (start < end && content[stop] == '\r' && content[start] == '\n')
            ++start;
    }
}

void ReadServerConfig(QString &ip, quint16 &port)
{
    ip.clear();
    port = 0;
    QFile file(QString::fromLatin1(ServerConfigFileName));
    if (!file.open(QIODevice::ReadOnly))
        ThrowFileError("read", file.errorString());
    QByteArray content;
    char buffer[16384];
    for (;;)
    {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0)
        {
            const QString error = file.errorString();
            ParseServerConfig(content.left(WholeLinesLength(content)), ip, port);
            ThrowFileError("read", error);
        }
        if (n == 0)
            break;
        content.append(buffer, n);
        // Stop at byte 26: nothing after it is read.
        if (content.indexOf(EndOfFile, content.size() - n) >= 0)
            break;
    }
    ParseServerConfig(content, ip, port);
}

void WriteServerConfig(const QString &ip, quint16 port)
{
    QByteArray content;
    content.append("ip=").append(ip.toUtf8()).append("\r\n");
    content.append("port=").append(QByteArray::number(port)).append("\r\n");
    // Written beside the file and renamed over it only once every byte is known
    // to be stored, so a failed write leaves the old file whole. A symbolic link
    // is followed: the file it names is replaced, and the link stays.
    const QString name = QString::fromLatin1(ServerConfigFileName);
    const QFileInfo existing(name);
    if (existing.exists() && !existing.isWritable())
    {
        // QSaveFile words a file it may not replace in its own way; opening
        // it for appending (which changes nothing) gets the system's reason.
        QFile probe(name);
        if (!probe.open(QIODevice::Append | QIODevice::ExistingOnly))
            ThrowFileError("write", probe.errorString());
    }
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly))
        ThrowFileError("write", file.errorString());
    const auto fail = [&file]
    {
        const QString reason = file.errorString();
        file.cancelWriting();
        ThrowFileError("write", reason);
    };
    if (file.write(content) != content.size())
        fail();
    // commit() renames even when the flush it does on closing fails (a full
    // disk refuses the bytes only then): flush here and look at the result.
    if (!file.flush() || file.error() != QFileDevice::NoError)
        fail();
#ifdef Q_OS_UNIX
    // A file system that stores late (NFS, a quota) reports it here, and at
    // close; once fsync has succeeded, close has nothing left to report.
    if (::fsync(file.handle()) != 0)
    {
        const QString reason = SystemErrorText(errno);
        file.cancelWriting();
        ThrowFileError("write", reason);
    }
#endif
    if (!file.commit())
        ThrowFileError("write", file.errorString());
}

void LoadServerSettings(QString &ip, quint16 &port)
{
    if (QFileInfo(QString::fromLatin1(ServerConfigFileName)).isFile())
    {
        ReadServerConfig(ip, port);
        return;
    }
    ip.clear();
    port = DefaultServerPort;
}
