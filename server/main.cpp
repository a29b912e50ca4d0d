#include "config.h"
#include "server.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletServer"));

    // The first window created is the main window; closing it ends the event loop.
    TfQuilletServer window;
    TfConfig config;
    window.show();
    return app.exec();
}
