/*
 * Switches the whole process to German C library messages while an object lives, then puts the
 * locale and environment back. The constructor gets a locale directory, compiling it with
 * localedef if needed, saves the old settings and only then changes them. A failed step leaves its
 * reason in m_why.
 */
#include "germanmessages.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace
{
constexpr char LocaleName[] = "de_DE.UTF-8";

// The compiled locale under QUILLET_LOCALE_DIR, made when missing. Built
// beside and renamed into place, so tests running at once never see half of it.
QString CompiledLocale(QString &why)
{
    const QString root = QStringLiteral(QUILLET_LOCALE_DIR);
    const QString target = root + QLatin1Char('/') + QLatin1String(LocaleName);
    // The parent directory is returned because LOCPATH names the folder in which setlocale looks
    // up de_DE.UTF-8.
    if (QFileInfo::exists(target + QStringLiteral("/LC_MESSAGES")))
        return root;
    QDir().mkpath(root);
    // Scratch lies under root, so the later rename stays on one file system.
    QTemporaryDir scratch(root + QStringLiteral("/building-XXXXXX"));
    const QString built = scratch.filePath(QLatin1String(LocaleName));
    QProcess localedef;
    localedef.start(QStringLiteral("localedef"), {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                                  QStringLiteral("UTF-8"), QStringLiteral("-c"), built});
    // Slow on a busy machine, yet bounded.
    if (!localedef.waitForFinished(120000) || !QFileInfo::exists(built + QStringLiteral("/LC_MESSAGES")))
    {
        localedef.kill();
        localedef.waitForFinished(3000);
        why = QStringLiteral("localedef -i de_DE -f UTF-8 failed (packages locales, libc-bin): ") +
              QString::fromLocal8Bit(localedef.readAllStandardError());
        return QString();
    }
    // A rename also fails when another test has put its copy there first; that copy then serves.
    if (!QDir().rename(built, target) && !QFileInfo::exists(target + QStringLiteral("/LC_MESSAGES")))
    {
        why = QStringLiteral("cannot move the compiled locale to ") + target;
        return QString();
    }
    return root;
}
} // namespace

GermanMessages::GermanMessages()
{
    const QString root = CompiledLocale(m_why);
    if (root.isEmpty())
        return;
    // Saved as a copy, since later setlocale calls may overwrite the returned string.
    m_oldLocale = std::setlocale(LC_ALL, nullptr);
    // qgetenv gives an empty value for unset and empty variables alike, so the flag tells the
    // destructor which to restore.
    m_hadLocpath = qEnvironmentVariableIsSet("LOCPATH");
    m_oldLocpath = qgetenv("LOCPATH");
    m_hadLanguage = qEnvironmentVariableIsSet("LANGUAGE");
    m_oldLanguage = qgetenv("LANGUAGE");
    // Must precede setlocale, which reads LOCPATH to find the locale.
    qputenv("LOCPATH", QFile::encodeName(root));
    // LANGUAGE would choose the messages' language over the locale.
    qunsetenv("LANGUAGE");
    // setlocale can succeed without a message catalogue; strerror then still answers in English,
    // which the second test catches.
    if (!std::setlocale(LC_ALL, LocaleName))
        m_why = QStringLiteral("setlocale(LC_ALL, de_DE.UTF-8) failed");
    else if (QByteArray(std::strerror(ECONNREFUSED)) == "Connection refused")
        m_why = QStringLiteral("the C library has no German messages (package libc-l10n)");
}

GermanMessages::~GermanMessages()
{
    if (!m_oldLocale.isEmpty())
        std::setlocale(LC_ALL, m_oldLocale.constData());
    if (m_hadLocpath)
        qputenv("LOCPATH", m_oldLocpath);
    else
        qunsetenv("LOCPATH");
    if (m_hadLanguage)
        qputenv("LANGUAGE", m_oldLanguage);
    else
        qunsetenv("LANGUAGE");
}
