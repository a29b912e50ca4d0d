/*
 * Shows a modal message box, or hands its contents to an installed hook instead; an empty hook
 * brings the real boxes back.
 */
#include "messagebox.h"

#include <QApplication>
#include <QMessageBox>

namespace
{
MessageBoxHook &Hook()
{
    // Built on first use, so it exists even if another file's static initialiser sets it.
    static MessageBoxHook hook;
    return hook;
}
} // namespace

void SetMessageBoxHook(MessageBoxHook hook)
{
    Hook() = std::move(hook);
}

void ShowMessageBox(BoxKind kind, const QString &caption, const QString &text, QWidget *parent)
{
    if (Hook())
    {
        Hook()(ShownBox{kind, caption, text});
        return;
    }
    QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::Warning, caption, text,
                    QMessageBox::Ok, parent ? parent : QApplication::activeWindow());
    // What peers send must never be taken as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
