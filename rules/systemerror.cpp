#include "systemerror.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <clocale>
#include <cstring>
#include <locale.h>
#include <netdb.h>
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

// errno values are small; Linux stops below 134.
constexpr int LastErrno = 200;
} // namespace

QString SystemErrorText(int code)
{
#ifdef Q_OS_UNIX
    if (CLocale() != locale_t(nullptr))
        return QString::fromLocal8Bit(strerror_l(code, CLocale())).trimmed();
#endif
    return qt_error_string(code);
}

QString EnglishSystemText(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Qt words a system error as the C library does in the current locale:
    // the same call finds which error it was.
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
