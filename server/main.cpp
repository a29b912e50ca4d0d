#include "config.h"
#include "server.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletServer"));

    // The first window created is the main window; closing it ends the event loop.
    TfQuilletServer window;
    TfConfig config;
    // The installed theme icon, when there is one.
    window.setWindowIcon(QIcon::fromTheme(QStringLiteral("net.quillet.QuilletServer")));
    window.show();
    return app.exec();
}
