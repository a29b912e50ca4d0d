#include "systemerror.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <clocale>
#include <cstring>
#include <locale.h>
#include <netdb.h>
#endif
#ifdef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <winsock2.h>
#include <windows.h>
#endif

namespace
{
#ifdef Q_OS_UNIX
// The C locale, whose texts are the untranslated English ones; created once
// and kept for the life of the process.
locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return c;
}

// The host lookup errors the C library words itself.
constexpr int LookupErrors[] = {
    EAI_AGAIN,      EAI_BADFLAGS, EAI_FAIL,     EAI_FAMILY, EAI_MEMORY,
    EAI_NONAME,     EAI_SERVICE,  EAI_SOCKTYPE, EAI_SYSTEM, EAI_OVERFLOW,
#ifdef EAI_NODATA
    EAI_NODATA,
#endif
#ifdef EAI_ADDRFAMILY
    EAI_ADDRFAMILY,
#endif
};

QString LookupErrorText(int code)
{
    // gai_strerror has no form that takes a locale: this thread alone
    // switches to the C locale for the call.
    const locale_t previous = uselocale(CLocale());
    const QString text = QString::fromLocal8Bit(gai_strerror(code));
    uselocale(previous);
    return text;
}
#endif

#ifdef Q_OS_WIN
// The Windows errors a file operation meets, each with the errno value the C
// runtime gives it; the runtime's texts for those are English, and for these
// errors worded as Linux words them.
struct WindowsError
{
    DWORD code;
    int errnoValue;
};
constexpr WindowsError FileErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},  {ERROR_PATH_NOT_FOUND, ENOENT},    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},    {ERROR_ACCESS_DENIED, EACCES},     {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_LOCK_VIOLATION, EACCES},  {ERROR_WRITE_PROTECT, EROFS},      {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC}, {ERROR_FILE_EXISTS, EEXIST},      {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIRECTORY, ENOTDIR},      {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
};

// The Winsock errors a connection, a listener or a host lookup can end with,
// each with the words Linux gives the same error (strerror, gai_strerror), so
// that a box reads the same on both systems.
struct WinsockError
{
    DWORD code;
    const char *linuxWords;
};
constexpr WinsockError SocketErrors[] = {
    {WSAECONNREFUSED, "Connection refused"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENETDOWN, "Network is down"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
    {WSAEACCES, "Permission denied"},
    {WSAEMFILE, "Too many open files"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAENOTCONN, "Transport endpoint is not connected"},
    {WSAESHUTDOWN, "Cannot send after transport endpoint shutdown"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEINVAL, "Invalid argument"},
    {WSAHOST_NOT_FOUND, "Name or service not known"},
    {WSATRY_AGAIN, "Temporary failure in name resolution"},
    {WSANO_RECOVERY, "Non-recoverable failure in name resolution"},
    {WSANO_DATA, "No address associated with hostname"},
};

// The system's text for a Windows error in the desktop's language, as Qt
// words a failed file operation.
QString DesktopText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed() : QString();
    LocalFree(buffer);
    return text;
}
#endif

// errno values are small; Linux stops below 134.
constexpr int LastErrno = 200;
} // namespace

QString SystemErrorText(int code)
{
#ifdef Q_OS_UNIX
    if (CLocale() != locale_t(nullptr))
        return QString::fromLocal8Bit(strerror_l(code, CLocale())).trimmed();
#endif
#ifdef Q_OS_WIN
    // The C runtime's texts are not translated.
    return QString::fromLocal8Bit(std::strerror(code)).trimmed();
#else
    return qt_error_string(code);
#endif
}

QString EnglishSystemText(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Qt words a system error as the C library does in the current locale:
    // the same call finds which error it was.
#ifdef Q_OS_WIN
    // On Windows Qt words a file operation's failure as the system does, in
    // the desktop's language.
    for (const WindowsError &error : FileErrors)
        if (DesktopText(error.code) == text)
            return SystemErrorText(error.errnoValue);
    // And a socket's, or a host lookup's, the same way.
    for (const WinsockError &error : SocketErrors)
        if (DesktopText(error.code) == text)
            return QLatin1String(error.linuxWords);
#endif
    for (int code = 1; code <= LastErrno; ++code)
        if (qt_error_string(code) == text)
            return SystemErrorText(code);
#ifdef Q_OS_UNIX
    for (const int code : LookupErrors)
        if (QString::fromLocal8Bit(gai_strerror(code)) == text)
            return LookupErrorText(code);
#endif
    return text;
}
