#include "client.h"
#include "config.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletClient"));

    TfQuilletClient window;
    TfConfig config;
    window.show();
    return app.exec();
}
