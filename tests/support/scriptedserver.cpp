#include "scriptedserver.h"

#include <QPointer>

ScriptedServer::ScriptedServer()
{
    listener.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    connect(&listener, &QTcpServer::newConnection, this,
            [this]
            {
                while (QTcpSocket *s = listener.nextPendingConnection())
                {
                    ++accepted;
                    if (conn && conn->state() == QAbstractSocket::ConnectedState)
                    {
                        s->abort();
                        continue;
                    }
                    delete conn;
                    conn = s;
                    received.clear();
                    closed = false;
                    connect(s, &QTcpSocket::readyRead, this,
                            [this, s]
                            {
                                if (!m_held)
                                    received += s->readAll();
                            });
                    connect(s, &QTcpSocket::disconnected, this,
                            [this, s]
                            {
                                if (s->isOpen())
                                    received += s->readAll();
                                closed = true;
                            });
                }
            });
}

ScriptedServer::~ScriptedServer()
{
    // The listener owns the socket and is destroyed after received and closed, which are declared
    // later. Cutting the handlers here keeps a late disconnected from writing to them.
    if (conn)
        conn->disconnect(this);
}

void ScriptedServer::send(const QByteArray &bytes)
{
    conn->write(bytes);
    conn->flush();
}

void ScriptedServer::holdReading(bool hold)
{
    // Held, Qt takes one byte from the kernel and stops: its buffer is full
    // and nothing reads it. (Reading each byte as it came would re-arm the
    // socket's notifier at every byte, which on Windows keeps the event loop
    // from ever idling.)
    m_held = hold;
    if (!conn)
        return;
    conn->setReadBufferSize(hold ? 1 : 0);
    // Qt announces nothing for the bytes it holds already.
    if (!hold)
        QMetaObject::invokeMethod(
            this,
            [this, s = QPointer<QTcpSocket>(conn)]
            {
                if (!m_held && s && s == conn && s->isOpen())
                    received += s->readAll();
            },
            Qt::QueuedConnection);
}
