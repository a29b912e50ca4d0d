/*
 * Scans the text once, copying out a line at each break.
 */
#include "textlines.h"

QStringList SplitLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i)
    {
        const QChar ch = text.at(i);
        if (ch != u'\r' && ch != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        // Without this skip, a CR LF would give an extra empty line.
        if (ch == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    // After a final break start equals n, so nothing is added.
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}
