#pragma once

class QMenuBar;
class QWidget;

// Keyboard access to a window's menu bar, whatever the widget style: Alt alone
// moves into the menu bar, F10 opens its first menu, and the menus' mnemonics
// (Alt+letter) open them; the title the keyboard is on is drawn highlighted.
// Some styles offer none of this by themselves.
void SetUpMenuKeys(QWidget *window, QMenuBar *bar);
