#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include "netengine.h"

#include <functional>
#include <memory>

class QTimer;

// The listener, and who gets in. It hands each accepted descriptor on; keeps
// a reserve of descriptors for the rest of the program, pausing before a
// connection would take them and resuming once enough connections have
// closed; retries quietly when the system runs out all the same; and holds
// each address to its share of the connections. The listening socket is the
// network engine's, served with the connections.
class AcceptGate : public QObject, private NetListenEvents
{
public:
    // Descriptors left to the rest of the program (the event loop, the
    // toolkit, a file).
    static constexpr int Reserve = 64;
    // Connections that must close before a paused listener accepts again.
    static constexpr int ResumeGap = 16;
    // One address may hold this share of the connections the descriptor
    // limit leaves room for, so that it can never keep the others out.
    static constexpr int AddressShare = 4;
    // Refusals from one address closer together than this are one burst.
    static constexpr int RefusalBurstMs = 1000;

    struct Hooks
    {
        // A new connection's descriptor: true when it is served (it may then
        // have stood in the reserve), false when it was closed at once.
        std::function<bool(qintptr descriptor)> accepted;
        // Accepting paused (false) or resumed (true).
        std::function<void(bool accepting)> acceptingChanged;
        // The first refusal of a burst from this address.
        std::function<void(const QString &address)> refused;
        // Accepting failed for another reason than a lack of descriptors.
        std::function<void(const QString &message)> failed;
    };

    AcceptGate(NetEngine *engine, Hooks hooks, QObject *parent = nullptr);
    ~AcceptGate() override;

    // Listens on an IPv4 address with the longest queue of waiting
    // connections the system allows. False, with the reason, on failure.
    bool listen(const QHostAddress &address, quint16 port, QString *error);
    // Stops listening and forgets pauses and refusals.
    void close();
    bool isListening() const { return m_listener != nullptr; }
    bool isPaused() const { return m_paused; }
    // The port listened on, 0 when not listening.
    quint16 port() const;

    // The most connections one address may hold now.
    int addressCap() const;
    // An accepted connection from this address asks in: true when it may
    // hold one more (it counts until left()), false when it must be refused.
    bool admit(quint32 address, const QByteArray &dotted);
    void left(quint32 address);

    // A connection of the program took a descriptor, or gave one back.
    void held() { ++m_open; }
    void released();

private:
    // What the listener reports.
    void netAccepted(qintptr descriptor) override;
    void netAcceptFailed(bool outOfResources, const QString &message) override;

    // Whether the connection just accepted stands in the reserve.
    bool inReserve(qintptr descriptor) const;
    void pause();
    void resume();
    void announce(bool accepting);

    NetEngine *m_engine;
    Hooks m_hooks;
    std::unique_ptr<NetListener> m_listener;
    int m_descriptorLimit = 0; // the soft limit, read when listening starts
    int m_open = 0;            // descriptors held by the program's connections
    int m_openAtPause = 0;
    bool m_paused = false;                // the pause was announced; the resume not yet
    QTimer *m_retry = nullptr;            // after the system ran out of descriptors
    QHash<quint32, int> m_perAddress;     // admitted connections, by address
    QHash<quint32, qint64> m_lastRefusal; // when each capped address was last refused
    QElapsedTimer m_clock;
};
