#include "acceptgate.h"

#include "netengine.h"

#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <iterator>

namespace
{
// How soon a listener that the system refused descriptors tries again.
constexpr int AcceptRetryMs = 1000;
// The system caps a listen queue at its own maximum: asking for the most
// there is gets it, so a burst of arrivals does not wait for retried
// handshakes.
constexpr int ListenBacklog = INT_MAX;
} // namespace

static_assert(AcceptGate::Reserve == NetDescriptorReserve, "one reserve for the engine and the listener");

// Hands each accepted descriptor straight to the gate.
class AcceptGate::Listener : public QTcpServer
{
public:
    explicit Listener(AcceptGate *gate) : QTcpServer(gate), m_gate(gate) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_gate->incoming(descriptor); }

private:
    AcceptGate *m_gate;
};

AcceptGate::AcceptGate(Hooks hooks, QObject *parent) : QObject(parent), m_hooks(std::move(hooks))
{
    m_clock.start();
}

AcceptGate::~AcceptGate()
{
    delete m_server;
}

bool AcceptGate::listen(const QHostAddress &address, quint16 port, QString *error)
{
    close();
    m_server = new Listener(this);
    m_server->setListenBacklogSize(ListenBacklog);
    m_pendingRoom = m_server->maxPendingConnections();
    connect(m_server, &QTcpServer::acceptError, this, &AcceptGate::acceptFailed);
    // Qt sets SO_REUSEADDR on Unix listeners: a restart is not blocked by
    // connections in TIME_WAIT, while a second live listener is still refused.
    if (!m_server->listen(address, port))
    {
        *error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    m_descriptorLimit = DescriptorLimit();
    return true;
}

void AcceptGate::close()
{
    if (m_server)
    {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    m_paused = false;
    m_lastRefusal.clear();
    if (m_retry)
        m_retry->stop();
}

bool AcceptGate::isListening() const
{
    return m_server && m_server->isListening();
}

int AcceptGate::addressCap() const
{
    const int limit = m_descriptorLimit > 0 ? m_descriptorLimit : DescriptorLimit();
    return std::max(1, (limit - Reserve) / AddressShare);
}

void AcceptGate::incoming(qintptr descriptor)
{
    if (!m_hooks.accepted(descriptor))
        return;
    // The system hands out the lowest free descriptor: one this high means
    // that the reserve is all that is left. This connection is served; the
    // next ones wait in the kernel's queue until connections close.
    if (descriptor >= m_descriptorLimit - Reserve)
        pause();
    else if (m_paused)
        announce(true);
}

bool AcceptGate::admit(quint32 address, const QString &dotted)
{
    int &count = m_perAddress[address];
    if (count < addressCap())
    {
        ++count;
        return true;
    }
    // Refused before anyone hears of it: no roster, no line per connection.
    const qint64 now = m_clock.elapsed();
    const auto last = m_lastRefusal.constFind(address);
    const bool newBurst = last == m_lastRefusal.constEnd() || now - *last > RefusalBurstMs;
    if (newBurst && m_lastRefusal.size() >= 256)
    {
        // Only addresses refused lately are worth remembering.
        for (auto it = m_lastRefusal.begin(); it != m_lastRefusal.end();)
            it = now - *it > RefusalBurstMs ? m_lastRefusal.erase(it) : std::next(it);
    }
    m_lastRefusal.insert(address, now);
    if (newBurst)
        m_hooks.refused(dotted);
    return false;
}

void AcceptGate::left(quint32 address)
{
    const auto it = m_perAddress.find(address);
    if (it != m_perAddress.end() && --*it <= 0)
        m_perAddress.erase(it);
}

void AcceptGate::released()
{
    --m_open;
    // Enough connections have closed since the pause to leave room again.
    if (m_paused && m_server && (m_open == 0 || m_openAtPause - m_open >= ResumeGap))
    {
        if (m_retry)
            m_retry->stop();
        resume();
        announce(true);
    }
}

void AcceptGate::pause()
{
    if (!m_server)
        return;
    // Qt's accept loop goes on while connections wait; no room for pending
    // ones ends it at once.
    m_server->setMaxPendingConnections(0);
    m_server->pauseAccepting();
    if (!m_paused)
    {
        m_openAtPause = m_open;
        announce(false);
    }
}

void AcceptGate::resume()
{
    if (!m_server)
        return;
    m_server->setMaxPendingConnections(m_pendingRoom);
    m_server->resumeAccepting();
}

void AcceptGate::acceptFailed(QAbstractSocket::SocketError error)
{
    if (error != QAbstractSocket::SocketResourceError)
    {
        m_hooks.failed(m_server->errorString());
        return;
    }
    // Out of descriptors (or of kernel memory) all the same: Qt has paused the
    // listener. Try again after a while, quietly; the resume is announced with
    // the first connection accepted after it.
    pause();
    if (!m_retry)
    {
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        m_retry->setInterval(AcceptRetryMs);
        connect(m_retry, &QTimer::timeout, this, &AcceptGate::resume);
    }
    m_retry->start();
}

void AcceptGate::announce(bool accepting)
{
    m_paused = !accepting;
    m_hooks.acceptingChanged(accepting);
}
