#include "attention.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#ifdef QUILLET_HAVE_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#endif

namespace
{
#ifdef QUILLET_HAVE_XCB
// WM_HINTS is nine 32-bit words; the first holds the flags, and XUrgencyHint
// is bit 8 of it (ICCCM 4.1.2.4).
constexpr int WmHintsWords = 9;
constexpr quint32 UrgencyHint = 1u << 8;

// The X connection, on the xcb platform only (not offscreen, not Wayland).
xcb_connection_t *X11Connection()
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Sets or clears the urgency bit, keeping whatever else WM_HINTS says (Qt
// writes the input and initial-state hints there).
void SetUrgency(QWidget *window, bool urgent)
{
    xcb_connection_t *connection = X11Connection();
    if (!connection || !window->testAttribute(Qt::WA_WState_Created))
        return;
    const auto id = xcb_window_t(window->winId());
    quint32 hints[WmHintsWords] = {};
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, WmHintsWords);
    if (xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, cookie, nullptr))
    {
        if (reply->format == 32)
        {
            const int words = std::min(xcb_get_property_value_length(reply) / 4, WmHintsWords);
            std::memcpy(hints, xcb_get_property_value(reply), size_t(words) * 4);
        }
        std::free(reply);
    }
    const quint32 flags = urgent ? hints[0] | UrgencyHint : hints[0] & ~UrgencyHint;
    if (flags == hints[0])
        return;
    hints[0] = flags;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, WmHintsWords,
                        hints);
    xcb_flush(connection);
}

// Lives on the window once it has asked for attention: clears the urgency bit
// when the window is activated.
class UrgencyClearer : public QObject
{
public:
    static constexpr char Name[] = "urgencyClearer";

    explicit UrgencyClearer(QWidget *window) : QObject(window)
    {
        setObjectName(QLatin1String(Name));
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate && watched == parent())
            SetUrgency(static_cast<QWidget *>(watched), false);
        return false;
    }
};
#endif
} // namespace

void AskForAttention(QWidget *window)
{
    QApplication::alert(window);
#ifdef QUILLET_HAVE_XCB
    if (!X11Connection() || window->isActiveWindow())
        return;
    // Found by name: the class has no meta-object of its own to be found by.
    if (!window->findChild<QObject *>(QLatin1String(UrgencyClearer::Name), Qt::FindDirectChildrenOnly))
        new UrgencyClearer(window);
    SetUrgency(window, true);
#endif
}
