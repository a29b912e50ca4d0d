#pragma once

#include <QString>

#include <functional>

class QWidget;

enum class BoxKind
{
    Error,
    Warning
};

struct ShownBox
{
    BoxKind kind;
    QString caption;
    QString text;
};

// Shows a modal message box with a caption, a plain text, the kind's icon and a
// single OK button, and returns when it is closed.
void ShowMessageBox(BoxKind kind, const QString &caption, const QString &text, QWidget *parent = nullptr);

// The least width of a message box with this caption, so that a title bar can
// show the caption whole.
int MessageBoxMinimumWidth(const QString &caption);

// Tests: when a hook is set, every box goes to it instead of the screen
// (the hook runs where the box would have been shown). Pass {} to remove it.
using MessageBoxHook = std::function<void(const ShownBox &)>;
void SetMessageBoxHook(MessageBoxHook hook);
