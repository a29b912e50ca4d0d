/*
 * Shows an exception's text in a modal box; Show() swallows failures because RunHandler is
 * noexcept and an escape would end the program.
 */
#include "errorreport.h"

#include "apperror.h"
#include "messagebox.h"

#include <QCoreApplication>

namespace
{
void Show(const QString &text)
{
    // A failure inside the report itself must not escape either.
    try
    {
        ShowMessageBox(BoxKind::Error, QCoreApplication::applicationName(), text);
    }
    catch (...)
    {
    }
}
} // namespace

void ReportError(const std::exception &e)
{
    // Other exceptions offer only what(), decoded as local 8-bit text.
    if (const auto *app = dynamic_cast<const AppError *>(&e))
        Show(app->text());
    else
        Show(QString::fromLocal8Bit(e.what()));
}

void ReportUnknownError()
{
    Show(QStringLiteral("Unknown error"));
}
