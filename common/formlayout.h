#pragma once

#include <QFont>
#include <QString>

class QWidget;

// Windows are laid out in design pixels at 120 pixels per inch and scaled to
// the screen's logical DPI: 120 design pixels make one inch.
double FormScale();
int Scaled(int designPixels);

// Fixed place and size, in design pixels.
void Place(QWidget *widget, int left, int top, int width, int height);
// Fixed client-area size, in design pixels.
void SizeClientArea(QWidget *window, int width, int height);

// The application font at a character height given in design pixels.
QFont DesignFont(int pixelHeight, bool underline = false);
// A fixed-pitch font: the family when installed, else the system's fixed font.
QFont FixedPitchFont(const QString &family, int pixelHeight);
