#include "client.h"
#include "config.h"
#include "stopsignals.h"
#include "tcpcomponent.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    // Before anything opens a descriptor: room for every client the system allows.
    RaiseDescriptorLimit();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletClient"));

    TfQuilletClient window;
    TfConfig config;
    // Asked to end by a signal: every window closes, so the program ends as
    // Exit ends it, "bye" included.
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, &QApplication::closeAllWindows);
    // The installed theme icon, when there is one.
    window.setWindowIcon(QIcon::fromTheme(QStringLiteral("net.quillet.QuilletClient")));
    window.show();
    return app.exec();
}
