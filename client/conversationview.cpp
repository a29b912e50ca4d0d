#include "conversationview.h"

#include "lineviewaccessible.h"

ConversationView::ConversationView(QWidget *parent, qsizetype byteBound) : LineView(Wrap::ToWidth, byteBound, parent)
{
    InstallLineViewAccessibility();
}

void ConversationView::append(QByteArrayView text, bool heading)
{
    addText(text, heading);
    refreshSoon();
}

void ConversationView::appendMessage(QByteArrayView heading, QByteArrayView text)
{
    if (heading.isEmpty())
        addText(text, false);
    else
        addText(heading, text);
    refreshSoon();
}
