#pragma once

#include <QList>

class QMenuBar;
class QWidget;

// Checks both main windows share; each reports through QTest, so the caller
// returns when QTest::currentTestFailed().

// Alt pressed and released alone puts the keyboard on the first menu title,
// which then looks different from before while the others do not; Escape
// leaves the menu bar, the title looks as before and the focus is back on `focus`.
void CheckAltShowsMenuFocus(QMenuBar *bar, QWidget *focus);

// From each of the `controls` (the window's Tab order), F6 or Shift+F6 moves
// the focus into `pane`, and F6, Shift+F6 or Escape moves it back to that
// control; from the pane, Tab goes on to one of the controls.
void CheckPaneKeys(QWidget *pane, const QList<QWidget *> &controls);
