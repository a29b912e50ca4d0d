#pragma once

#include <QString>

// The system's error texts in English whatever the user's locale, so that a
// box shows one language: its own English words and the reason after them.

// The text for an errno value.
QString SystemErrorText(int code);

// The English form of a text that Qt took from the C library in the user's
// language (a file operation's errno text, a host lookup's text), or on
// Windows from the system (a file's or a socket's error), in the words Linux
// uses; any other text (Qt's own words are English) comes back unchanged.
QString EnglishSystemText(const QString &text);
