#include "client.h"
#include "config.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletClient"));

    TfQuilletClient window;
    TfConfig config;
    // The installed theme icon, when there is one.
    window.setWindowIcon(QIcon::fromTheme(QStringLiteral("net.quillet.QuilletClient")));
    window.show();
    return app.exec();
}
