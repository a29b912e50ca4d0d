#pragma once

#include <QByteArray>
#include <QString>

// The C library's messages in German while it lives (the process's locale set
// to de_DE.UTF-8), so a test can see that a text stays English under a user's
// locale. The locale is compiled once per build tree with localedef (package
// locales) and found through LOCPATH; the German texts come from libc-l10n.
class GermanMessages
{
public:
    GermanMessages();
    ~GermanMessages();
    GermanMessages(const GermanMessages &) = delete;
    GermanMessages &operator=(const GermanMessages &) = delete;

    // False, with the reason, when the C library does not speak German now.
    bool isActive() const { return m_why.isEmpty(); }
    QString why() const { return m_why; }

private:
    QString m_why;
    QByteArray m_oldLocale;
    QByteArray m_oldLocpath;
    QByteArray m_oldLanguage;
    bool m_hadLocpath = false;
    bool m_hadLanguage = false;
};
