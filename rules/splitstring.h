#pragma once

#include <QByteArray>
#include <QList>

// Cuts a text into the elements between delimiters: a leading delimiter gives an
// empty first element, two in a row an empty one between them, and a trailing
// one no empty last element. An empty text gives an empty list. The roster of a
// "list" is cut by this rule.
void SplitString(const QByteArray &text, QList<QByteArray> &out, char delimiter);
