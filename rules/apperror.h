#pragma once

#include <QString>

#include <stdexcept>

// An error raised by the runtime (a port text that is not an integer, a failed
// operation on the server address file). Handlers do not catch it: it ends the
// handler and reaches the application's top-level report (errorreport.h).
class AppError : public std::runtime_error
{
public:
    explicit AppError(const QString &text) : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

// A text that is not an integer: "\"%s\" is an invalid integer".
class ConvertError : public AppError
{
public:
    using AppError::AppError;
};

// A file operation on server.txt failed; the text names the file and the
// platform's reason.
class FileError : public AppError
{
public:
    using AppError::AppError;
};
