#include "menukeys.h"

#include <QAction>
#include <QKeySequence>
#include <QMenuBar>
#include <QProxyStyle>
#include <QShortcut>

namespace
{
// The application's style, except that a press of Alt alone moves into the
// menu bar.
class AltKeyMenuStyle : public QProxyStyle
{
public:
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
