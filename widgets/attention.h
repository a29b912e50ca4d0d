#pragma once

class QWidget;

// Asks for the user's attention for a window in the background, until the
// window is activated: the window manager's attention state (QApplication::alert)
// and, on X11, the urgency bit of the window's WM_HINTS, which task bars and
// pagers that do not read that state go by. The window clears the bit when it
// is activated; the window manager clears its state itself. On native
// Wayland Qt 6.4 has no attention request to send, so nothing is asked there:
// the client's desktop notification is what tells the user.
void AskForAttention(QWidget *window);
