#pragma once

#include <QString>

// A scratch folder on the small file system that tests/support/intmpfs.sh
// mounts (its path in QUILLET_TMPFS), made the current directory while this
// lives; fill() then takes every byte the file system has left.
class FullDisk
{
public:
    FullDisk();
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    // Empty when there is no such file system or the folder cannot be made.
    QString why() const { return m_why; }
    QString path() const { return m_path; }

    // Writes a file "fill" until the file system refuses, then checks that
    // one more byte in a new file is refused too. False, with why(), if not.
    bool fill();
    // Gives the bytes back.
    void release();

private:
    QString m_why;
    QString m_path;
    QString m_oldCurrent;
};
