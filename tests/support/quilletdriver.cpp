// quilletdriver: runs the real server window for the relay benchmark, the way
// a user has it: the window shown (offscreen platform), the listener started by
// a click on Start, the live log and roster updated on screen.
//
//   QT_QPA_PLATFORM=offscreen quilletdriver PORT [--log]
//
// Run it in an empty directory, so no server.txt is picked up. Prints "ready"
// once listening; with --log, every log line then follows as "log: <line>". A message box would wait for a click
// forever in an unattended run; each one is written to stderr instead and the server goes on.
#include "logview.h"
#include "messagebox.h"
#include "server.h"
#include "tcpcomponent.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    RaiseDescriptorLimit();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuilletServer"));
    bool ok = false;
    const int port = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt(&ok) : 0;
    const bool echoLog = argc > 2 && QByteArray(argv[2]) == "--log";
    if (!ok || port <= 0 || port > 65535 || (argc > 2 && !echoLog))
    {
        std::fprintf(stderr, "usage: quilletdriver PORT [--log]\n");
        return 2;
    }
    SetMessageBoxHook(
        [](const ShownBox &box)
        {
            std::fprintf(stderr, "box: %s: %s\n", qPrintable(box.caption), qPrintable(box.text));
            std::fflush(stderr);
        });

    TfQuilletServer window;
    window.show();
    // The first activation loads the settings into the edits; type after it.
    if (!QTest::qWaitForWindowActive(&window, 3000) && !QTest::qWaitForWindowExposed(&window, 1000))
        std::fprintf(stderr, "quilletdriver: the window was not exposed; going on\n");
    QCoreApplication::processEvents();

    auto *ip = window.findChild<QLineEdit *>(QStringLiteral("edServerIP"));
    auto *portEdit = window.findChild<QLineEdit *>(QStringLiteral("edServerPort"));
    auto *start = window.findChild<QPushButton *>(QStringLiteral("btStart"));
    if (!ip || !portEdit || !start)
    {
        std::fprintf(stderr, "quilletdriver: edServerIP, edServerPort or btStart not found\n");
        return 1;
    }
    ip->setText(QStringLiteral("127.0.0.1"));
    portEdit->setText(QString::number(port));
    QTest::mouseClick(start, Qt::LeftButton);
    QCoreApplication::processEvents();
    if (start->text() != QLatin1String("Stop"))
    {
        std::fprintf(stderr, "quilletdriver: the server did not start on port %d\n", port);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    QTimer echo;
    int echoed = 0;
    if (echoLog)
    {
        auto *log = window.findChild<LogView *>(QStringLiteral("edServerLog"));
        QObject::connect(&echo, &QTimer::timeout,
                         [&]
                         {
                             for (; echoed < log->lineCount(); ++echoed)
                                 std::printf("log: %s\n", qPrintable(log->line(echoed)));
                             std::fflush(stdout);
                         });
        echo.start(50);
    }
    return app.exec();
}
