/*
 * Converts design-pixel measures to screen pixels for widgets, windows and fonts through one
 * shared factor, so they keep their proportions.
 */
#include "formlayout.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QScreen>
#include <QWidget>

#include <cmath>

double FormScale()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    return dpi / 120.0;
}

int Scaled(int designPixels)
{
    // Rounds to the nearest pixel: at 96 DPI the factor is 0.8, so 12 gives 9.6 and then 10.
    return int(std::lround(designPixels * FormScale()));
}

void Place(QWidget *widget, int left, int top, int width, int height)
{
    widget->setGeometry(Scaled(left), Scaled(top), Scaled(width), Scaled(height));
}

void SizeClientArea(QWidget *window, int width, int height)
{
    window->resize(Scaled(width), Scaled(height));
}

QFont DesignFont(int pixelHeight, bool underline)
{
    QFont font = QApplication::font();
    font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    font.setUnderline(underline);
    return font;
}

QFont FixedPitchFont(const QString &family, int pixelHeight)
{
    QFont font(family);
    font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    // QFontInfo describes the font actually matched, so a missing family is noticed here.
    if (!QFontInfo(font).fixedPitch())
    {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    }
    return font;
}
