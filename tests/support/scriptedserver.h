#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

// A server whose every byte the test chooses, for a client window under test:
// it listens on 127.0.0.1 and records what arrives on its one connection. A
// connection that comes while that one is open is reset; one that comes after
// it closed takes its place, with a fresh record.
class ScriptedServer : public QObject
{
public:
    ScriptedServer();
    ~ScriptedServer() override;

    quint16 port() const { return listener.serverPort(); }
    void send(const QByteArray &bytes);
    // Reads nothing on the connection until told otherwise: a server that
    // stops reading, then reads again.
    void holdReading(bool hold);

    QTcpServer listener;
    QTcpSocket *conn = nullptr;
    int accepted = 0; // every connection that reached the listener
    QByteArray received;
    bool closed = false;

private:
    bool m_held = false;
};
