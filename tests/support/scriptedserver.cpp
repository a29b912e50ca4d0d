/*
 * Accepts connections inside the event loop and keeps one as conn, whose signals fill received and
 * set closed. send() needs conn to be set, so a test first waits for the connection.
 */
#include "scriptedserver.h"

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
                    connect(s, &QTcpSocket::readyRead, this, [this, s] { received += s->readAll(); });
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
