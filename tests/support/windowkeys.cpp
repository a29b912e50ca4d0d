/*
 * Drives a window with synthetic keys, then compares the focus and the drawn pixels with what they
 * were before. A failed check returns from the helper only, leaving the failure for the caller to
 * look up.
 */
#include "windowkeys.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenuBar>
#include <QTest>

void CheckAltShowsMenuFocus(QMenuBar *bar, QWidget *focus)
{
    focus->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), focus);
    const QList<QAction *> menus = bar->actions();
    QVERIFY(menus.size() >= 2);
    // Grabs one title's rectangle, so a change elsewhere on the bar does not affect the
    // comparison.
    const auto look = [bar](QAction *menu) { return bar->grab(bar->actionGeometry(menu)).toImage(); };
    const QImage firstBefore = look(menus.at(0));
    const QImage secondBefore = look(menus.at(1));

    QTest::keyPress(focus, Qt::Key_Alt, Qt::AltModifier);
    QTest::keyRelease(focus, Qt::Key_Alt, Qt::NoModifier);
    QCOMPARE(bar->activeAction(), menus.at(0));
    QVERIFY(!QApplication::activePopupWidget());
    QVERIFY2(look(menus.at(0)) != firstBefore, "the first menu title looks as before Alt");
    QVERIFY(look(menus.at(1)) == secondBefore);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QCOMPARE(bar->activeAction(), nullptr);
    QVERIFY(look(menus.at(0)) == firstBefore);
    QCOMPARE(QApplication::focusWidget(), focus);
}

void CheckPaneKeys(QWidget *pane, const QList<QWidget *> &controls)
{
    const QKeyCombination into[] = {Qt::Key_F6, Qt::SHIFT | Qt::Key_F6};
    const QKeyCombination back[] = {Qt::Key_Escape, Qt::Key_F6, Qt::SHIFT | Qt::Key_F6};
    for (int i = 0; i < controls.size(); ++i)
    {
        QWidget *control = controls.at(i);
        control->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), control);
        // The two ways in and three ways back advance together, so six controls cover all six
        // pairs: control 0 uses F6 and Escape, control 3 Shift+F6 and Escape, control 5 Shift+F6
        // both ways. With fewer than six, some pairs go untried.
        const QKeyCombination in = into[i % 2];
        QTest::keyClick(control, in.key(), in.keyboardModifiers());
        QCOMPARE(QApplication::focusWidget(), pane);
        const QKeyCombination out = back[i % 3];
        QTest::keyClick(pane, out.key(), out.keyboardModifiers());
        QCOMPARE(QApplication::focusWidget(), control);
    }
    QTest::keyClick(controls.first(), Qt::Key_F6);
    QCOMPARE(QApplication::focusWidget(), pane);
    QTest::keyClick(pane, Qt::Key_Tab);
    QVERIFY2(controls.contains(QApplication::focusWidget()), "Tab from the pane reaches no control");
}
