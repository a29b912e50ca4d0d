/*
 * Hands headings and message lines to the width-wrapping LineView base and refreshes after each
 * text.
 */
#include "conversationview.h"

#include "lineviewaccessible.h"

ConversationView::ConversationView(QWidget *parent, qsizetype byteBound) : LineView(Wrap::ToWidth, byteBound, parent)
{
    InstallLineViewAccessibility();
}

void ConversationView::append(QByteArrayView text, bool heading)
{
    addText(text, heading);
    refresh();
}
