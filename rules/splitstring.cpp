/*
 * Walks the text once, cutting it at each delimiter.
 */
#include "splitstring.h"

void SplitString(const QByteArray &text, QList<QByteArray> &out, char delimiter)
{
    out.clear();
    qsizetype start = 0;
    while (start < text.size())
    {
        qsizetype p = text.indexOf(delimiter, start);
        if (p < 0)
            p = text.size();
        out.append(text.mid(start, p - start));
        // For "a b " start ends at 4, the size, so no empty last element.
        start = p + 1;
    }
}
