#include "fulldisk.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#ifdef _WIN32

// The small file system is a Linux mount of intmpfs.sh: none on Windows.
FullDisk::FullDisk() : m_why(QStringLiteral("needs a small file system of its own (tests/support/intmpfs.sh, Linux)")) {}
FullDisk::~FullDisk() = default;
bool FullDisk::fill()
{
    return false;
}
void FullDisk::release() {}

#else

namespace
{
QString FillName()
{
    return QStringLiteral("fill");
}

// Writes size bytes at a time until a write is refused; true when it was for
// want of space. A short write only means the next one is refused.
bool WriteUntilFull(int fd, qsizetype size)
{
    const QByteArray chunk(size, 'x');
    while (::write(fd, chunk.constData(), size_t(chunk.size())) >= 0)
    {
    }
    return errno == ENOSPC;
}
} // namespace

FullDisk::FullDisk()
{
    const QString root = qEnvironmentVariable("QUILLET_TMPFS");
    if (root.isEmpty())
    {
        m_why = QStringLiteral("needs a small file system of its own: run it under tests/support/intmpfs.sh");
        return;
    }
    QString path = root + QStringLiteral("/full.XXXXXX");
    QByteArray name = QFile::encodeName(path);
    if (!::mkdtemp(name.data()))
    {
        m_why = QStringLiteral("mkdtemp: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    m_path = QFile::decodeName(name);
    m_oldCurrent = QDir::currentPath();
    if (!QDir::setCurrent(m_path))
        m_why = QStringLiteral("cannot enter ") + m_path;
}

FullDisk::~FullDisk()
{
    if (m_path.isEmpty())
        return;
    QDir::setCurrent(m_oldCurrent);
    QDir(m_path).removeRecursively();
}

bool FullDisk::fill()
{
    const int fd = ::open(QFile::encodeName(FillName()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        m_why = QStringLiteral("cannot create fill: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Pages first, then single bytes for what a page no longer fits.
    const bool full = WriteUntilFull(fd, 4096) && WriteUntilFull(fd, 1);
    ::close(fd);
    if (!full)
    {
        m_why = QStringLiteral("filling failed: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const int probe = ::open("probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool refused = probe >= 0 && ::write(probe, "x", 1) < 0 && errno == ENOSPC;
    if (probe >= 0)
        ::close(probe);
    ::unlink("probe");
    if (!refused)
        m_why = QStringLiteral("the file system still takes a byte");
    return refused;
}

void FullDisk::release()
{
    QFile::remove(FillName());
}

#endif
