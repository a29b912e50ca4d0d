#pragma once

#include "lineview.h"

// The client's conversation: headings and message lines, wrapped to the
// view's width, so one peer's long word or many line breaks cost what their
// bytes cost and no more. What is added is shown at the display's pace (see
// LineView::refreshSoon): a flood is drawn at most once a frame.
class ConversationView : public LineView
{
    Q_OBJECT

public:
    static constexpr qsizetype DefaultBound = qsizetype(16) * 1024 * 1024;

    explicit ConversationView(QWidget *parent = nullptr, qsizetype byteBound = DefaultBound);

    // Adds a text as lines, broken at CR, LF or CR LF, and shows it. An empty
    // text is one empty line; a break at the very end adds no empty last line.
    void appendText(QByteArrayView text) { append(text, false); }
    // Adds a heading ("  To " or "  From " and an address) the same way; its
    // first line is drawn as a heading, which no message line can look like.
    void appendHeading(QByteArrayView text) { append(text, true); }
    // A heading and the message under it, as one addition and one refresh;
    // with an empty heading, the message alone.
    void appendMessage(QByteArrayView heading, QByteArrayView text);

private:
    void append(QByteArrayView text, bool heading);
};
