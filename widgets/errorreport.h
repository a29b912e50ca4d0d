#pragma once

#include <exception>
#include <utility>

// The application's top-level report for errors that escape an event handler:
// the handler ends there, the error's text is shown once in a modal error box,
// and the event loop goes on. Exceptions never unwind through Qt's dispatch.
void ReportError(const std::exception &e);
void ReportUnknownError();

// Runs one handler, catching at its boundary whatever it throws.
template <class F> void RunHandler(F &&f) noexcept
{
    try
    {
        std::forward<F>(f)();
    }
    catch (const std::exception &e)
    {
        ReportError(e);
    }
    catch (...)
    {
        ReportUnknownError();
    }
}

// Wraps a member handler for connect(), taking exactly the handler's parameters:
// connect(btStart, &QPushButton::clicked, this, Guarded(this, &TfQuilletServer::btStartClick));
template <class Obj, class R, class... A> auto Guarded(Obj *obj, R (Obj::*fn)(A...))
{
    return [obj, fn](A... args) { RunHandler([&] { (obj->*fn)(std::forward<A>(args)...); }); };
}
