// quilletdriver: runs the real server window for the relay benchmark, the way
// a user has it: the window shown (offscreen platform), the listener started by
// a click on Start, the live log and roster updated on screen.
//
//   QT_QPA_PLATFORM=offscreen quilletdriver PORT [--log] [--budget BYTES]
//
// Run it in an empty directory, so no server.txt is picked up. Prints "ready"
// once listening; with --log, every log line then follows as "log: <line>",
// and "queued peak=N" whenever the most the server ever counted in all its
// queues together grows. --budget sets the bound of those queues. A message box would wait for a click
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
    bool echoLog = false;
    qint64 budget = 0;
    for (int i = 2; i < argc && ok; ++i)
    {
        if (QByteArray(argv[i]) == "--log")
            echoLog = true;
        else if (QByteArray(argv[i]) == "--budget" && i + 1 < argc)
            budget = QByteArray(argv[++i]).toLongLong(&ok);
        else
            ok = false;
    }
    if (!ok || port <= 0 || port > 65535 || budget < 0)
    {
        std::fprintf(stderr, "usage: quilletdriver PORT [--log] [--budget BYTES]\n");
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
    auto *component = window.findChild<TcpComponent *>(QStringLiteral("ltcpServer"));
    if (budget > 0 && component)
        component->setQueueBudget(budget);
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
    qint64 peak = 0;
    if (echoLog)
    {
        auto *log = window.findChild<LogView *>(QStringLiteral("edServerLog"));
        QObject::connect(&echo, &QTimer::timeout,
                         [&]
                         {
                             for (; echoed < log->lineCount(); ++echoed)
                                 std::printf("log: %s\n", qPrintable(log->line(echoed)));
                             if (component && component->queuedPeak() > peak)
                             {
                                 peak = component->queuedPeak();
                                 std::printf("queued peak=%lld\n", peak);
                             }
                             std::fflush(stdout);
                         });
        echo.start(50);
    }
    return app.exec();
}
