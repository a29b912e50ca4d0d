#pragma once

#include "lineview.h"
#include "lineviewaccessible.h"

// The server's log: lines shown as they are, scrolled sideways when long. A
// day of use is a few MiB; the bound only stops a flood from taking the memory.
class LogView : public LineView
{
    Q_OBJECT

public:
    static constexpr qsizetype DefaultBound = qsizetype(64) * 1024 * 1024;

    explicit LogView(QWidget *parent = nullptr, qsizetype byteBound = DefaultBound)
        : LineView(Wrap::None, byteBound, parent)
    {
        InstallLineViewAccessibility();
    }
};
