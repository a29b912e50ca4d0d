#pragma once

#include "child.h"

#include <QList>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A private X display for the programs under test: Xvfb on a free display
// number with openbox on it, torn down by the destructor. The tools (xdotool,
// xprop, xclip) run against it with a bound on every call.
class Desktop
{
public:
    // The screen's size in device pixels.
    explicit Desktop(const QSize &screen = QSize(1280, 1024));
    ~Desktop();

    // Starts the X server and the window manager; on failure says why.
    bool start(QString &why);
    // For programs shown on this display: the xcb platform, never offscreen.
    QProcessEnvironment environment() const;

    struct Result
    {
        bool ok = false;
        QByteArray out;
    };
    Result tool(const QString &program, const QStringList &args, int ms = 10000) const;

    // Visible top-level windows whose whole name matches.
    QList<qulonglong> windows(const QString &name) const;
    // The first visible window of that name that is not in except; 0 if none
    // appeared within ms.
    qulonglong waitForWindow(const QString &name, const QList<qulonglong> &except = {}, int ms = 10000) const;
    // True when no visible window of that name is left within ms.
    bool waitForNoWindow(const QString &name, int ms = 10000) const;
    bool isVisible(qulonglong window) const;

    QSize size(qulonglong window) const;
    // The window with the frame the window manager put around it, on the screen.
    QRect frame(qulonglong window) const;
    QString property(qulonglong window, const QString &atom) const;
    // Activates a window and returns once it holds the keyboard focus.
    bool activate(qulonglong window) const;
    // True once the window is the active one and the X server sends it the
    // keys, within ms. The program handles its activation (the focus rule
    // included) before any key sent after that.
    bool waitForFocus(qulonglong window, int ms = 10000) const;
    bool minimize(qulonglong window) const;
    // Keys and text go to the window that has the focus: activate first.
    bool key(const QStringList &keys) const;
    bool type(const QString &text) const;
    bool click(qulonglong window, const QPoint &at) const;
    // The text of the clipboard, empty when nobody owns it.
    QString clipboard() const;
    // The last tool call that failed, for failure messages.
    QString lastFailure() const { return m_lastFailure; }

private:
    // The window xdotool names for a query (getactivewindow, getwindowfocus), or 0.
    qulonglong windowFrom(const QString &query) const;

    QSize m_screen;
    mutable QString m_lastFailure;
    QTemporaryDir m_home;
    QString m_display;
    std::unique_ptr<Child> m_xvfb;
    std::unique_ptr<Child> m_wm;
};

// A private session bus with the accessibility bus on it, for programs on a
// Desktop whose controls a test reads back as a screen reader would (with
// accessibletree.py through pyatspi). Torn down by the destructor.
class AccessibilityBus
{
public:
    // One accessible as the bus shows it.
    struct Node
    {
        QString parent;
        QString role;
        QString name;
        QString description;
        bool showing = false;
        bool selected = false;
    };

    // Starts both buses for programs on the desktop; on failure says why.
    bool start(const Desktop &desktop, QString &why);
    // The desktop's environment with the buses and the toolkit's
    // accessibility always on.
    QProcessEnvironment environment() const { return m_env; }
    // Every accessible of the named application; empty when it is not on the bus.
    QList<Node> tree(const QString &application) const;

    ~AccessibilityBus();

private:
    QProcessEnvironment m_env;
    std::unique_ptr<Child> m_session;
    std::unique_ptr<Child> m_launcher;
};
