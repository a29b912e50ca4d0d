#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QTcpSocket>

#include "freeport.h"

#include <functional>

// A bare TCP peer for tests: bound to its own loopback source address (the
// server knows a client only by its IPv4 address), recording every byte it
// receives. All waits spin the event loop and are bounded.
class RawPeer : public QObject
{
    Q_OBJECT

public:
    explicit RawPeer(const QString &sourceAddress, QObject *parent = nullptr);
    ~RawPeer() override;

    QString sourceAddress() const { return m_source.toString(); }

    bool connectTo(quint16 port, const QHostAddress &server = QHostAddress::LocalHost, int ms = 5000);
    // Writes the bytes and waits until the kernel took them.
    bool send(const QByteArray &bytes, int ms = 5000);
    // Waits until the server's kernel has acknowledged every byte sent: they
    // wait there, or were read.
    bool waitUntilAcknowledged(int ms = 5000);
    // Reads nothing until told otherwise: a peer that stops reading, then
    // reads again. Call before connecting to hold from the start.
    void holdReading(bool hold);
    // Closes with FIN, or with RST when reset is true.
    void close(bool reset = false);

    // Everything received so far, and whether the server closed its side.
    QByteArray received() const { return m_received; }
    QByteArray takeReceived();
    bool isClosedByPeer() const { return m_closedByPeer; }

    bool waitForReceived(const QByteArray &exact, int ms = 5000);
    bool waitFor(const std::function<bool(const QByteArray &)> &done, int ms = 5000);
    bool waitForClosedByPeer(int ms = 5000);

    QTcpSocket *socket() { return &m_socket; }

private:
    QHostAddress m_source;
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_closedByPeer = false;
    bool m_held = false;
};

// A peer on a plain descriptor that the event loop never watches: no socket
// notifier of the test process stands beside the server's own descriptors.
// Its waits spin the event loop and are bounded.
class BarePeer
{
public:
    explicit BarePeer(const char *sourceAddress) : m_source(sourceAddress) {}
    ~BarePeer();
    BarePeer(const BarePeer &) = delete;
    BarePeer &operator=(const BarePeer &) = delete;

    bool connectTo(quint16 port);
    bool send(const QByteArray &bytes);
    // Until what came so far satisfies done (then it is forgotten).
    bool waitFor(const std::function<bool(const QByteArray &)> &done, int ms = 5000);
    bool waitForReceived(const QByteArray &exact, int ms = 5000)
    {
        return waitFor([&](const QByteArray &got) { return got == exact; }, ms);
    }

private:
    const char *m_source;
    // A descriptor, or a Winsock SOCKET: both fit.
    qintptr m_fd = -1;
    QByteArray m_received;
};
