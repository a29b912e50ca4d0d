#include "config.h"
#include "server.h"
#include "tcpcomponent.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    // Before anything opens a descriptor: room for every client the system allows.
    RaiseDescriptorLimit();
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
