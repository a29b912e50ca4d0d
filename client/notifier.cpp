#include "notifier.h"

#include <algorithm>

QString NotificationBody(const QString &text, int max, bool markup)
{
    const bool cut = text.size() > max;
    qsizetype keep = text.size();
    if (cut)
    {
        // Room for the ellipsis, and never half of a surrogate pair.
        keep = std::max(0, max - 1);
        if (keep > 0 && text.at(keep - 1).isHighSurrogate())
            --keep;
    }
    QString body = text.left(keep);
    // The bus takes no NUL, and servers draw other control characters as boxes.
    for (QChar &c : body)
    {
        if (c.category() == QChar::Other_Control && c != u'\n' && c != u'\t')
            c = u' ';
    }
    if (cut)
        body += QChar(0x2026);
    // Cut first, then escaped: no entity is cut in half.
    return markup ? body.toHtmlEscaped() : body;
}

void Notifier::setInterval(int ms)
{
    m_interval = ms;
    m_pace.setInterval(ms);
}
