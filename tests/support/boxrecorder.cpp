#include "boxrecorder.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

BoxRecorder::BoxRecorder()
{
    SetMessageBoxHook(
        [this](const ShownBox &box)
        {
            boxes.append(box);
            if (whileOpen)
                whileOpen(box);
        });
}

BoxRecorder::~BoxRecorder()
{
    SetMessageBoxHook({});
}

SeenBox CloseNextRealBox(int ms)
{
    // Poll from a timer: the box runs its own event loop, so a plain wait here
    // would sit under it and never see it close.
    SeenBox seen;
    bool done = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout,
                     [&]
                     {
                         auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
                         if (!box || done)
                             return;
                         seen.caption = box->windowTitle();
                         seen.text = box->text();
                         seen.width = box->width();
                         done = true;
                         box->accept();
                     });
    poll.start();
    (void)QTest::qWaitFor([&] { return done; }, ms);
    return seen;
}
