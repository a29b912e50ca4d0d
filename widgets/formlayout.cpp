#include "formlayout.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace
{
// What the window system adds around a window, once it has said so.
QMargins FrameOf(const QWidget *window)
{
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return QMargins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                    frame.bottom() - inner.bottom());
}

// Before the window is shown: a title bar and thin borders, as the style
// would draw them.
QMargins GuessedFrame(const QWidget *window)
{
    const QStyle *style = window->style();
    const int border = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, window);
    const int title = style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    return QMargins(border, title + border, border, border);
}

// The scroll area of a client area. Focus moves are scrolled into view in one
// place (MakeClientArea) for every way the focus moves; QScrollArea's own
// Tab handling would bring only an edit's text cursor into view.
class ClientScroll : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;

    // Shows the control whole, with a margin, where it fits; else its start.
    void showControl(QWidget *control)
    {
        const QRect place(control->mapTo(widget(), QPoint(0, 0)), control->size());
        const QSize view = viewport()->size();
        const int margin = Scaled(10);
        Show(horizontalScrollBar(), place.left(), place.width(), view.width(), margin);
        Show(verticalScrollBar(), place.top(), place.height(), view.height(), margin);
    }

protected:
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }

private:
    static void Show(QScrollBar *bar, int start, int length, int viewLength, int margin)
    {
        if (length + 2 * margin > viewLength)
            bar->setValue(start - std::max(0, (viewLength - length) / 2));
        else if (start - margin < bar->value())
            bar->setValue(start - margin);
        else if (start + length + margin > bar->value() + viewLength)
            bar->setValue(start + length + margin - viewLength);
    }
};

// The screen's available area in logical pixels. At a fractional scale (1.5)
// the frame, rounded to device pixels, can end a pixel past the logical edge:
// one logical pixel is kept back at the right and the bottom.
QRect UsableArea(const QScreen *screen)
{
    const QRect available = screen->availableGeometry();
    const qreal ratio = screen->devicePixelRatio();
    return ratio == std::floor(ratio) ? available : available.adjusted(0, 0, -1, -1);
}

// Keeps a window within the available area of its screen (see FitToScreen).
class ScreenFit : public QObject
{
public:
    ScreenFit(QWidget *window, const QSize &design, const QPoint &position)
        : QObject(window), m_window(window), m_design(design), m_position(position)
    {
        QScreen *screen = QGuiApplication::screenAt(position);
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
        {
            m_fit = FitWindow(design, position, UsableArea(screen), GuessedFrame(window));
            window->setMinimumSize(m_fit.minimum);
            window->resize(m_fit.size);
            window->move(m_fit.position);
        }
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_window)
            return false;
        switch (event->type())
        {
        case QEvent::Show:
            if (!m_screenWatched && m_window->windowHandle())
            {
                m_screenWatched = true;
                connect(m_window->windowHandle(), &QWindow::screenChanged, this, [this] { refit(); });
            }
            // Some window systems tell the frame before the window is on
            // screen, others only when they have framed it (a move).
            QMetaObject::invokeMethod(
                this, [this] { frameMayBeKnown(); }, Qt::QueuedConnection);
            break;
        case QEvent::Move:
        case QEvent::Resize:
            frameMayBeKnown();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void frameMayBeKnown()
    {
        if (m_frameKnown || !m_window->isVisible() || FrameOf(m_window).isNull())
            return;
        m_frameKnown = true;
        refit();
    }

    void refit()
    {
        const QScreen *screen = m_window->screen();
        if (!screen)
            return;
        const QRect available = UsableArea(screen);
        const QMargins frame = m_frameKnown ? FrameOf(m_window) : GuessedFrame(m_window);
        const WindowFit fit = FitWindow(m_design, m_position, available, frame);
        m_window->setMinimumSize(fit.minimum);
        // A window at the size it was given takes the new one; one the user
        // sized keeps its size as far as the screen holds it.
        const QSize room = available.size().shrunkBy(frame).expandedTo(fit.minimum);
        const QSize size = m_window->size() == m_fit.size ? fit.size : m_window->size().boundedTo(room);
        if (size != m_window->size())
            m_window->resize(size);
        // Moved in only as far as the frame needs to lie on the area.
        const QPoint corner = m_window->frameGeometry().topLeft();
        const QPoint inside = FitWindow(size, corner, available, frame).position;
        if (inside != corner)
            m_window->move(inside);
        m_fit = fit;
    }

    QWidget *m_window;
    QSize m_design;
    QPoint m_position;
    WindowFit m_fit;
    bool m_screenWatched = false;
    bool m_frameKnown = false;
};
} // namespace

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

QWidget *MakeClientArea(QWidget *window, int designWidth, int designHeight)
{
    auto *scroll = new ClientScroll(window);
    scroll->setObjectName(QStringLiteral("clientScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Not a stop of its own: Tab goes from control to control as before.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    auto *area = new QWidget;
    area->setObjectName(QStringLiteral("clientArea"));
    area->setMinimumSize(Scaled(designWidth), Scaled(designHeight));
    area->setBackgroundRole(QPalette::Window);
    area->setAutoFillBackground(true);
    scroll->setWidget(area);
    if (auto *main = qobject_cast<QMainWindow *>(window))
    {
        main->setCentralWidget(scroll);
    }
    else
    {
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll);
    }
    // Whichever way a control gets the focus (Tab, an access key, the
    // window's own choice), it is scrolled into view.
    QObject::connect(qApp, &QApplication::focusChanged, scroll,
                     [scroll, area](QWidget *, QWidget *now)
                     {
                         if (now && area->isAncestorOf(now))
                             scroll->showControl(now);
                     });
    return area;
}

WindowFit FitWindow(const QSize &design, const QPoint &designPosition, const QRect &available, const QMargins &frame)
{
    const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                     std::max(1, available.height() - frame.top() - frame.bottom()));
    WindowFit fit;
    fit.size = design.boundedTo(room);
    fit.minimum = fit.size;
    const QSize outer = fit.size.grownBy(frame);
    fit.position.setX(
        std::max(available.left(), std::min(designPosition.x(), available.x() + available.width() - outer.width())));
    fit.position.setY(
        std::max(available.top(), std::min(designPosition.y(), available.y() + available.height() - outer.height())));
    return fit;
}

void FitToScreen(QWidget *window, const QSize &design, const QPoint &designPosition)
{
    new ScreenFit(window, design, designPosition);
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
    // The family asked for, else the first fixed-pitch one of those Linux and
    // Windows desktops have (Linux's fontconfig gives DejaVu Sans Mono for
    // Consolas; Wine has no Consolas, nor does an older Windows), else the
    // system's fixed font. That last can name a family the system lacks, whose
    // stand-in is then proportional: Qt's offscreen font database on Windows
    // does so.
    for (const QString &candidate : {family, QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono"),
                                     QStringLiteral("Courier New"), QStringLiteral("Cousine")})
    {
        QFont font(candidate);
        font.setPixelSize(std::max(1, Scaled(pixelHeight)));
        if (QFontInfo(font).fixedPitch())
            return font;
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(std::max(1, Scaled(pixelHeight)));
    return font;
}
