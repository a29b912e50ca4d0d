#pragma once

#include "messagebox.h"

#include <QList>

// Records every message box shown while it lives, in place of showing it.
class BoxRecorder
{
public:
    BoxRecorder();
    ~BoxRecorder();
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QList<ShownBox> boxes;
    // Runs inside the "box", while it would be open (nested-event tests).
    std::function<void(const ShownBox &)> whileOpen;
};

// Waits for a real modal message box, returns its caption and text, and closes
// it. Empty caption when none appeared within ms. Call it before the action
// that opens the box only from a timer; after it, directly.
struct SeenBox
{
    QString caption;
    QString text;
    int width = 0;
};
SeenBox CloseNextRealBox(int ms = 5000);
