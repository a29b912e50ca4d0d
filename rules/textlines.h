#pragma once

#include <QString>
#include <QStringList>

// Splits a text at its line breaks (CR, LF or CR LF). An empty text gives no
// line; a break at the very end adds no empty last line.
QStringList SplitLines(const QString &text);
