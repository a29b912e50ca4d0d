#include "messagebox.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace
{
// Room a title bar takes besides its caption: the icon, the buttons, margins.
constexpr int TitleBarExtra = 160;

MessageBoxHook &Hook()
{
    static MessageBoxHook hook;
    return hook;
}
} // namespace

void SetMessageBoxHook(MessageBoxHook hook)
{
    Hook() = std::move(hook);
}

int MessageBoxMinimumWidth(const QString &caption)
{
    // Title bars usually show the caption in a bold face of about the
    // application font's size.
    QFont title = QApplication::font();
    title.setBold(true);
    return QFontMetrics(title).horizontalAdvance(caption) * 5 / 4 + TitleBarExtra;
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
    // A box sized for a short text would have the window system cut its
    // caption. The box fixes its own size from its layout: widen the layout.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(MessageBoxMinimumWidth(caption), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    box.exec();
}
