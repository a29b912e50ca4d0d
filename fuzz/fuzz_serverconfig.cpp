// The server address file. Any bytes: ParseServerConfig fails with nothing but
// ConvertError, and ReadServerConfig on the same bytes in server.txt gives the
// same IP, port and error. Then a round trip: the first 2 bytes are a port, the
// rest an IP text; what WriteServerConfig writes reads back as the read rules
// say (a value of fewer than 2 bytes gives empty or 0, the IP trimmed).
#include "apperror.h"
#include "fuzzcheck.h"
#include "serverconfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace
{
struct Outcome
{
    QString ip;
    quint16 port = 0;
    bool failed = false;
    QString error;
};

template <class F> Outcome Run(F &&read)
{
    Outcome o;
    try
    {
        read(o.ip, o.port);
    }
    catch (const ConvertError &e)
    {
        o.failed = true;
        o.error = e.text();
    }
    return o;
}

bool IsBlank(char c)
{
    return static_cast<unsigned char>(c) <= 32;
}

QByteArray Trimmed(QByteArray text)
{
    while (!text.isEmpty() && IsBlank(text.front()))
        text.remove(0, 1);
    while (!text.isEmpty() && IsBlank(text.back()))
        text.chop(1);
    return text;
}

std::unique_ptr<QTemporaryDir> workDir;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The working directory changes below: make corpus and file arguments absolute.
    static std::vector<QByteArray> absolute;
    absolute.reserve(size_t(*argc));
    for (int i = 1; i < *argc; ++i)
    {
        if ((*argv)[i][0] == '-')
            continue;
        absolute.push_back(QFile::encodeName(QDir::current().absoluteFilePath(QFile::decodeName((*argv)[i]))));
        (*argv)[i] = absolute.back().data();
    }
    // server.txt lives in the working directory: give the run its own, in
    // memory where there is such a file system (every write is synced).
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    workDir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/quillet-fuzz-XXXXXX"));
    if (!workDir->isValid() || !QDir::setCurrent(workDir->path()))
        std::abort();
    std::atexit([] { workDir.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const QByteArray data(reinterpret_cast<const char *>(bytes), qsizetype(size));

    const Outcome parsed = Run([&](QString &ip, quint16 &port) { ParseServerConfig(data, ip, port); });
    {
        QFile f(QString::fromLatin1(ServerConfigFileName));
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(f.write(data) == data.size());
    }
    const Outcome read = Run([](QString &ip, quint16 &port) { ReadServerConfig(ip, port); });
    FUZZ_CHECK(read.ip == parsed.ip && read.port == parsed.port);
    FUZZ_CHECK(read.failed == parsed.failed && read.error == parsed.error);

    if (size < 2)
        return 0;
    const quint16 port = quint16(bytes[0] | bytes[1] << 8);
    const QString ip = QString::fromUtf8(data.mid(2));
    const QByteArray held = ip.toUtf8();
    // A line break or byte 26 in the IP would end its line or the file.
    if (held.contains('\r') || held.contains('\n') || held.contains(char(26)))
        return 0;

    WriteServerConfig(ip, port);
    QFile f(QString::fromLatin1(ServerConfigFileName));
    FUZZ_CHECK(f.open(QIODevice::ReadOnly));
    FUZZ_CHECK(f.readAll() == "ip=" + held + "\r\nport=" + QByteArray::number(port) + "\r\n");
    f.close();

    const Outcome back = Run([](QString &i, quint16 &p) { ReadServerConfig(i, p); });
    FUZZ_CHECK(!back.failed);
    FUZZ_CHECK(back.ip == (held.size() >= 2 ? QString::fromUtf8(Trimmed(held)) : QString()));
    FUZZ_CHECK(back.port == (port >= 10 ? port : 0));
    return 0;
}
