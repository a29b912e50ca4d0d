#include "conversationview.h"

ConversationView::ConversationView(QWidget *parent, qsizetype byteBound) : LineView(Wrap::ToWidth, byteBound, parent) {}

void ConversationView::append(QByteArrayView text, bool heading)
{
    QByteArray &stored = this->text();
    const qsizetype base = stored.size();
    stored.resize(base + text.size() + 1);
    // Every break becomes the one LF that ends a stored line.
    char *const first = stored.data() + base;
    char *out = first;
    const char *in = text.data();
    const char *const end = in + text.size();
    for (; in < end; ++in)
    {
        if (*in != '\r')
            *out++ = *in;
        else if (in + 1 == end || in[1] != '\n')
            *out++ = '\n';
    }
    if (out == first || out[-1] != '\n')
        *out++ = '\n';
    stored.resize(out - stored.data());
    storeAddedLines(base, heading);
    refresh();
}
