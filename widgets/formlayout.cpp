#include "formlayout.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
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

QLabel *MakeLabel(QWidget *parent, const char *name, const QString &text, bool heading)
{
    auto *label = Named(new QLabel(text, parent), name);
    label->setTextFormat(Qt::PlainText);
    if (heading)
        label->setFont(DesignFont(17, true));
    return label;
}

void SetUpAddressRow(QLabel *ipLabel, QLineEdit *ip, QLabel *portLabel, QLineEdit *port)
{
    ipLabel->setBuddy(ip);
    portLabel->setBuddy(port);
    ip->setAccessibleName(ipLabel->text());
    port->setAccessibleName(portLabel->text());
    FitWidth(ip, {QStringLiteral("255.255.255.255")});
    FitWidth(port, {QStringLiteral("65535")});
}

void FitWidth(QWidget *widget, const QStringList &texts)
{
    int needed = 0;
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
    {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth =
            edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
        const QMargins margins = edit->textMargins();
        for (const QString &text : texts)
        {
            // Two pixels of inner margin on each side, as the edit draws its text.
            const int textWidth = edit->fontMetrics().horizontalAdvance(text) + 4 + margins.left() + margins.right();
            const QSize size(textWidth, edit->height());
            needed =
                std::max(needed, edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, size, edit).width());
        }
    }
    else if (auto *button = qobject_cast<QAbstractButton *>(widget))
    {
        // The caption plus the style's margins; the style's preferred width
        // would add a minimum the caption does not need.
        const QStyle *style = button->style();
        const int padding =
            2 * (style->pixelMetric(QStyle::PM_ButtonMargin) + style->pixelMetric(QStyle::PM_DefaultFrameWidth));
        for (const QString &text : texts.isEmpty() ? QStringList{button->text()} : texts)
            needed = std::max(needed, button->fontMetrics().horizontalAdvance(text) + padding);
    }
    else if (auto *label = qobject_cast<QLabel *>(widget))
    {
        needed = label->sizeHint().width();
    }
    // Never over the next control to the right on the same row.
    const QRect own = widget->geometry();
    if (QWidget *parent = widget->parentWidget())
    {
        for (QWidget *other : parent->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        {
            const QRect g = other->geometry();
            if (other != widget && g.left() >= own.right() && g.top() <= own.bottom() && g.bottom() >= own.top())
                needed = std::min(needed, g.left() - own.left() - 1);
        }
    }
    if (needed > widget->width())
        widget->resize(needed, widget->height());
}

QFont DesignFont(int pixelHeight, bool underline)
{
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QApplication::font().family()});
    font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    font.setUnderline(underline);
    return font;
}

QFont FixedPitchFont(const QString &family, int pixelHeight)
{
    QFont font(family);
    font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    if (!QFontInfo(font).fixedPitch())
    {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    }
    return font;
}
