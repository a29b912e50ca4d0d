#pragma once

#include <QFont>
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

class QLabel;
class QLineEdit;
class QWidget;

// Gives a control its fixed name as its object name, so tests find it by name.
template <class W> W *Named(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// A plain-text label; a heading is 17 px and underlined.
QLabel *MakeLabel(QWidget *parent, const char *name, const QString &text, bool heading = false);

// The "IP address" and "Port" pair of edits with their labels, alike in every
// window: each edit is named by its label for assistive technology, and the
// edits are wide enough for any IPv4 address and port.
void SetUpAddressRow(QLabel *ipLabel, QLineEdit *ip, QLabel *portLabel, QLineEdit *port);

// Windows are laid out in design pixels at 120 pixels per inch and scaled to
// the screen's logical DPI: 120 design pixels make one inch.
double FormScale();
int Scaled(int designPixels);

// Fixed place and size, in design pixels.
void Place(QWidget *widget, int left, int top, int width, int height);
// The widget a window's controls are placed in, named "clientArea": at least
// its design size in design pixels, and as large as the window allows, inside
// a frameless scroll area that fills the window (a main window's central
// widget). When the screen leaves the window less room than the design, the
// area scrolls, and a control that takes the keyboard focus is scrolled into
// view.
QWidget *MakeClientArea(QWidget *window, int designWidth, int designHeight);

// Where a window opens and how small it may be made, in logical pixels.
struct WindowFit
{
    QPoint position; // of the frame's top-left corner
    QSize size;      // without the frame
    QSize minimum;
};
// The design size and place when the screen's available area holds the window
// with its frame: nothing changes then, and the design size is the least. On
// a smaller area, the window is as large as the area allows and may be that
// small, and it is moved in so that the frame lies on the area.
WindowFit FitWindow(const QSize &design, const QPoint &designPosition, const QRect &available, const QMargins &frame);

// Sizes and places a window by FitWindow (sizes and places in logical
// pixels, already scaled), on the screen at the design place, and keeps it
// fitting: once the window system has drawn the frame, and when the window
// goes to another screen.
void FitToScreen(QWidget *window, const QSize &design, const QPoint &designPosition);

// Widens a control placed at its design size until the longest of its texts
// fits (its own text when none are given): left and top stay, it never
// shrinks and never reaches the next control to its right. Text cut short
// would hide a caption or a port's digits.
void FitWidth(QWidget *widget, const QStringList &texts = {});

// The application font at a character height given in design pixels. The
// places were drawn for a narrow sans-serif face; a metric-compatible one is
// preferred where installed, so captions fit their places.
QFont DesignFont(int pixelHeight, bool underline = false);
// A fixed-pitch font: the family when installed, else a common fixed-pitch
// family that is, else the system's fixed font.
QFont FixedPitchFont(const QString &family, int pixelHeight);
