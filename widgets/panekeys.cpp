/*
 * Moves the keyboard focus into a pane and back to the control it came from. SetUpPaneKeys makes a
 * PaneKeys owned by the pane and ties the shortcuts to it: the F6 pair toggles, Escape only goes
 * back. PaneKeys follows the application's focus changes, so the way back is known even when the
 * pane was entered by mouse.
 */
#include "panekeys.h"

#include <QApplication>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

const char PaneKeysHelp[] = "F6 moves here from the other controls, and F6 or Escape goes back. The arrow keys, "
                            "Home, End, Page Up and Page Down move the cursor, with Shift they select; Ctrl+A "
                            "selects all, Ctrl+C copies, and the Menu key or Shift+F10 offers Copy and Select All.";

namespace
{
// Remembers where the focus came from, and takes it back there.
class PaneKeys : public QObject
{
public:
    PaneKeys(QWidget *window, QWidget *pane) : QObject(pane), m_window(window), m_pane(pane)
    {
        connect(qApp, &QApplication::focusChanged, this,
                [this](QWidget *old, QWidget *now)
                {
                    // A null old widget, as when the window is activated again, or one from
                    // another window leaves the remembered control as it was.
                    if (now == m_pane && old && old != m_pane && old->window() == m_window)
                        m_from = old;
                });
    }

    void toggle()
    {
        if (m_pane->hasFocus())
            back();
        else
            m_pane->setFocus(Qt::ShortcutFocusReason);
    }

    void back()
    {
        QWidget *to = m_from;
        // The QPointer turns null if the control was deleted; a hidden or disabled one could not
        // take the focus.
        if (!to || !to->isVisible() || !to->isEnabled())
            to = firstTabStop();
        if (to)
            to->setFocus(Qt::ShortcutFocusReason);
    }

private:
    // The first control Tab reaches after the pane.
    QWidget *firstTabStop() const
    {
        // The focus chain is a ring, so coming round to the pane again means no control qualified.
        for (QWidget *w = m_pane->nextInFocusChain(); w && w != m_pane; w = w->nextInFocusChain())
            if (w->window() == m_window && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled())
                return w;
        return nullptr;
    }

    QWidget *const m_window;
    QWidget *const m_pane;
    QPointer<QWidget> m_from;
};
} // namespace

void SetUpPaneKeys(QWidget *window, QWidget *pane)
{
    auto *keys = new PaneKeys(window, pane);
    for (const QKeySequence &key : {QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)})
        QObject::connect(new QShortcut(key, window), &QShortcut::activated, keys, [keys] { keys->toggle(); });
    // WidgetShortcut limits Escape to when the pane itself has the focus, so it keeps its usual
    // meaning elsewhere in the window.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), pane, nullptr, nullptr, Qt::WidgetShortcut);
    QObject::connect(escape, &QShortcut::activated, keys, [keys] { keys->back(); });
    pane->setToolTip(QString::fromLatin1(PaneKeysHelp));
    pane->setAccessibleDescription(QString::fromLatin1(PaneKeysHelp));
}
