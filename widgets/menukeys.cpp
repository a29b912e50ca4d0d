#include "menukeys.h"

#include <QAction>
#include <QKeySequence>
#include <QMenuBar>
#include <QProxyStyle>
#include <QShortcut>
#include <QStyleOptionMenuItem>

namespace
{
// The application's style, except that a press of Alt alone moves into the
// menu bar, and the title the keyboard is on there looks chosen: some styles
// (Fusion) highlight a title only while its menu is open.
class AltKeyMenuStyle : public QProxyStyle
{
public:
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        const auto *item = qstyleoption_cast<const QStyleOptionMenuItem *>(option);
        if (element == CE_MenuBarItem && item && (item->state & State_Selected) && (item->state & State_Enabled))
        {
            QStyleOptionMenuItem chosen = *item;
            chosen.state |= State_Sunken;
            return QProxyStyle::drawControl(element, &chosen, painter, widget);
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_MenuBar_AltKeyNavigation)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
} // namespace

void SetUpMenuKeys(QWidget *window, QMenuBar *bar)
{
    // Owned by the window, so it outlives the menu bar that uses it.
    auto *style = new AltKeyMenuStyle;
    style->setParent(window);
    bar->setStyle(style);
    auto *f10 = new QShortcut(QKeySequence(Qt::Key_F10), window);
    QObject::connect(f10, &QShortcut::activated, bar,
                     [bar]
                     {
                         const QList<QAction *> menus = bar->actions();
                         if (!menus.isEmpty())
                             bar->setActiveAction(menus.first());
                     });
}
