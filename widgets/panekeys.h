#pragma once

class QWidget;

// Keyboard reach to a text pane that Tab passes by (the conversation, the
// log): F6 or Shift+F6 anywhere in the window moves the focus into the pane,
// and F6, Shift+F6 or Escape in the pane moves it back to the control that
// had it (or to the first control Tab reaches). The pane's tooltip and
// accessible description say so.
void SetUpPaneKeys(QWidget *window, QWidget *pane);

// What the pane's tooltip and accessible description say.
extern const char PaneKeysHelp[];
