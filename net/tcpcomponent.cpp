#include "tcpcomponent.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace
{
// How long a forcibly closed connection may take to hand its last bytes to a
// peer whose window is full before it is cut.
constexpr int LingerMs = 10000;
// Events delivered per turn of the event loop before it gets a breath.
constexpr int DeliveryBatch = 64;
// How soon a listener that the system refused descriptors tries again.
constexpr int AcceptRetryMs = 1000;
// Listen with the longest queue of waiting connections the system allows (it
// caps the number at its own maximum), so that a burst of arrivals does not
// wait for handshakes to be retried.
constexpr int ListenBacklog = INT_MAX;

QString DottedIPv4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}

TcpConnection *ConnectionOf(NetLink *link)
{
    return static_cast<TcpConnection *>(link->context);
}
} // namespace

// The listener hands each accepted descriptor straight to the component.
class TcpComponent::Listener : public QTcpServer
{
public:
    explicit Listener(TcpComponent *owner) : QTcpServer(owner), m_owner(owner) {}

protected:
    void incomingConnection(qintptr descriptor) override { m_owner->acceptDescriptor(descriptor); }

private:
    TcpComponent *m_owner;
};

TcpConnection::TcpConnection(TcpComponent *owner) : QObject(owner) {}

TcpConnection::~TcpConnection() = default;

int TcpConnection::socketDescriptor() const
{
    return m_link ? int(m_link->descriptor()) : -1;
}

qint64 TcpConnection::bytesAvailable() const
{
    return m_link ? m_link->bytesAvailable() : 0;
}

qint64 TcpConnection::bytesToWrite() const
{
    return m_queuedBytes + m_held.size() + (m_link ? m_link->bytesToWrite() : 0);
}

TcpComponent::TcpComponent(QObject *parent) : QObject(parent), m_engine(NetEngine::create(this))
{
    m_clock.start();
}

void TcpComponent::setLinkOptions(const NetLinkOptions &options)
{
    m_engine->setLinkOptions(options);
}

const NetLinkOptions &TcpComponent::linkOptions() const
{
    return m_engine->linkOptions();
}

int TcpComponent::addressCap() const
{
    const int limit = m_descriptorLimit > 0 ? m_descriptorLimit : DescriptorLimit();
    return std::max(1, (limit - DescriptorReserve) / AddressShare);
}

TcpComponent::~TcpComponent()
{
    // Quietly: no event may reach a window that is going away. What the kernel
    // takes now still reaches the peers.
    const auto connections = findChildren<TcpConnection *>(Qt::FindDirectChildrenOnly);
    for (TcpConnection *c : connections)
    {
        if (c->m_lookup >= 0)
            QHostInfo::abortHostLookup(c->m_lookup);
        c->m_lookup = -1;
        if (c->m_link && c->m_state != State::Connecting)
            c->m_link->flush();
        c->m_link.reset();
        c->m_state = State::Gone;
    }
    m_released.clear();
    delete m_server;
    m_server = nullptr;
    m_engine.reset();
}

template <class F> void TcpComponent::runHandler(F &&f)
{
    {
        // The windows guard their own handlers (a failure is reported there,
        // once); should one escape all the same, the component is not left busy.
        struct Busy
        {
            int &depth;
            explicit Busy(int &d) : depth(d) { ++depth; }
            ~Busy() { --depth; }
        } busy(m_busy);
        std::forward<F>(f)();
    }
    if (m_busy == 0 && hasWork())
        scheduleDelivery();
}

TcpConnection *TcpComponent::newConnection()
{
    return new TcpConnection(this);
}

// ---- server role -----------------------------------------------------------

bool TcpComponent::listen(quint16 listenPort, const QString &interfaceText)
{
    if (m_server)
    {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    QString failure;
    QHostAddress address;
    if (!address.setAddress(interfaceText) || address.protocol() != QAbstractSocket::IPv4Protocol)
    {
        failure = QStringLiteral("Invalid IPv4 interface address: ") + interfaceText;
    }
    else if (!m_engine->failure().isEmpty())
    {
        failure = m_engine->failure();
    }
    else
    {
        m_server = new Listener(this);
        m_server->setListenBacklogSize(ListenBacklog);
        m_pendingRoom = m_server->maxPendingConnections();
        connect(m_server, &QTcpServer::acceptError, this, &TcpComponent::acceptFailed);
        // Qt sets SO_REUSEADDR on Unix listeners: a restart is not blocked by
        // connections in TIME_WAIT, while a second live listener is still refused.
        if (!m_server->listen(address, listenPort))
        {
            failure = m_server->errorString();
            delete m_server;
            m_server = nullptr;
        }
    }
    m_acceptPaused = false;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    if (m_server)
    {
        m_cursor = -1;
        m_descriptorLimit = DescriptorLimit();
        return true;
    }
    // The reason goes out during the call; the caller then sees false.
    runHandler([&] { emit OnError(failure, nullptr); });
    return false;
}

bool TcpComponent::isListening() const
{
    return m_server && m_server->isListening();
}

void TcpComponent::acceptDescriptor(qintptr descriptor)
{
    TcpConnection *c = newConnection();
    QString error;
    c->m_link = m_engine->adopt(descriptor, c, &error);
    if (!c->m_link)
    {
        c->m_state = State::Gone;
        c->deleteLater();
        reportError(error, nullptr);
        return;
    }
    ++m_open;
    // The peer's address is fixed at once, before the peer can close;
    // OnAccept follows from the delivery queue.
    c->m_state = State::Open;
    const QHostAddress peer = c->m_link->peerAddress();
    c->m_peer = DottedIPv4(peer);
    c->m_peerBytes = c->m_peer.toLatin1();
    c->m_ipv4 = peer.toIPv4Address();
    if (refuseOverCap(c))
        return;
    m_arrivals.push_back(c);
    // The system hands out the lowest free descriptor: one this high means
    // that the reserve is all that is left. This connection is served; the
    // next ones wait in the kernel's queue until connections close.
    if (descriptor >= m_descriptorLimit - DescriptorReserve)
        pauseAccepting();
    else if (m_acceptPaused)
        announceAccepting(true);
    scheduleDelivery();
}

bool TcpComponent::refuseOverCap(TcpConnection *c)
{
    int &held = m_perAddress[c->m_ipv4];
    if (held < addressCap())
    {
        ++held;
        c->m_counted = true;
        return false;
    }
    // Closed with a reset before anyone hears of it: no roster, no log line
    // per connection. The first refusal of a burst is announced.
    const qint64 now = m_clock.elapsed();
    const auto last = m_lastRefusal.constFind(c->m_ipv4);
    const bool newBurst = last == m_lastRefusal.constEnd() || now - *last > RefusalBurstMs;
    if (newBurst && m_lastRefusal.size() >= 256)
    {
        // Only addresses refused lately are worth remembering.
        for (auto it = m_lastRefusal.begin(); it != m_lastRefusal.end();)
            it = now - *it > RefusalBurstMs ? m_lastRefusal.erase(it) : std::next(it);
    }
    m_lastRefusal.insert(c->m_ipv4, now);
    if (newBurst)
    {
        m_refusals.push_back(c->m_peer);
        scheduleDelivery();
    }
    c->m_state = State::Gone;
    c->m_link->cut();
    releaseLink(c);
    delete c;
    return true;
}

void TcpComponent::countOut(TcpConnection *c)
{
    if (!c->m_counted)
        return;
    c->m_counted = false;
    const auto it = m_perAddress.find(c->m_ipv4);
    if (it != m_perAddress.end() && --*it <= 0)
        m_perAddress.erase(it);
}

void TcpComponent::pauseAccepting()
{
    if (!m_server)
        return;
    // Qt's accept loop goes on while connections wait; no room for pending
    // ones ends it at once.
    m_server->setMaxPendingConnections(0);
    m_server->pauseAccepting();
    if (!m_acceptPaused)
    {
        m_openAtPause = m_open;
        announceAccepting(false);
    }
}

void TcpComponent::acceptAgain()
{
    if (!m_server)
        return;
    m_server->setMaxPendingConnections(m_pendingRoom);
    m_server->resumeAccepting();
}

void TcpComponent::acceptFailed(QAbstractSocket::SocketError error)
{
    if (error != QAbstractSocket::SocketResourceError)
    {
        reportError(m_server->errorString(), nullptr);
        return;
    }
    // Out of descriptors (or of kernel memory) all the same: Qt has paused the
    // listener. Try again after a while, quietly; the resume is announced with
    // the first connection accepted after it.
    pauseAccepting();
    if (!m_acceptRetry)
    {
        m_acceptRetry = new QTimer(this);
        m_acceptRetry->setSingleShot(true);
        m_acceptRetry->setInterval(AcceptRetryMs);
        connect(m_acceptRetry, &QTimer::timeout, this, &TcpComponent::acceptAgain);
    }
    m_acceptRetry->start();
}

void TcpComponent::announceAccepting(bool accepting)
{
    m_acceptPaused = !accepting;
    m_acceptNotices.push_back(accepting);
    scheduleDelivery();
}

// ---- client role -----------------------------------------------------------

bool TcpComponent::connectTo(const QString &address, quint16 connectPort)
{
    if (m_client)
    {
        TcpConnection *old = m_client;
        m_client = nullptr;
        retire(old);
    }
    m_clientConnectPending = false;
    m_clientPort = connectPort;

    TcpConnection *c = newConnection();
    m_client = c;
    QHostAddress literal;
    if (literal.setAddress(address) && literal.protocol() == QAbstractSocket::IPv4Protocol)
    {
        startConnect(c, literal);
        return c->m_state == State::Connecting;
    }
    // A host name: its first IPv4 address.
    c->m_lookup = QHostInfo::lookupHost(address, c,
                                        [this, c](const QHostInfo &info)
                                        {
                                            c->m_lookup = -1;
                                            const auto addresses = info.addresses();
                                            const auto v4 =
                                                std::find_if(addresses.begin(), addresses.end(),
                                                             [](const QHostAddress &a)
                                                             { return a.protocol() == QAbstractSocket::IPv4Protocol; });
                                            if (c->m_state != State::Connecting)
                                                return;
                                            if (info.error() != QHostInfo::NoError)
                                                connectFailed(c, info.errorString());
                                            else if (v4 == addresses.end())
                                                connectFailed(c, QStringLiteral("Host not found"));
                                            else
                                                startConnect(c, *v4);
                                        });
    return true;
}

void TcpComponent::startConnect(TcpConnection *c, const QHostAddress &address)
{
    c->m_peer = DottedIPv4(address);
    c->m_peerBytes = c->m_peer.toLatin1();
    QString error;
    c->m_link = m_engine->connectTo(address, m_clientPort, m_source, c, &error);
    if (!c->m_link)
    {
        connectFailed(c, error);
        return;
    }
    ++m_open;
}

void TcpComponent::connectFailed(TcpConnection *c, const QString &message)
{
    // The attempt ends here: reported, and never announced.
    c->m_state = State::Gone;
    reportError(message, c);
}

TcpConnection *TcpComponent::clientConnection() const
{
    return m_client && m_client->m_announced ? m_client.data() : nullptr;
}

// ---- what the engine reports ----------------------------------------------

void TcpComponent::netConnected(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c || c->m_state != State::Connecting)
        return;
    c->m_state = State::Open;
    if (c == m_client)
    {
        m_clientConnectPending = true;
        scheduleDelivery();
    }
}

void TcpComponent::netReadable(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (c && (c->m_state == State::Open || c->m_state == State::PeerClosed))
        markReady(c);
}

void TcpComponent::netPeerClosed(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c)
        return;
    switch (c->m_state)
    {
    case State::Connecting:
        netFailed(link, QStringLiteral("The remote host closed the connection"));
        return;
    case State::Open:
        peerGone(c);
        return;
    case State::Lingering:
        releaseLinkLater(c);
        return;
    case State::PeerClosed:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::netDrained(NetLink *link)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c)
        return;
    switch (c->m_state)
    {
    case State::Open:
    case State::PeerClosed:
        pump(c);
        return;
    case State::Lingering:
        releaseLinkLater(c);
        return;
    case State::Connecting:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::netFailed(NetLink *link, const QString &message)
{
    TcpConnection *c = ConnectionOf(link);
    if (!c)
        return;
    switch (c->m_state)
    {
    case State::Connecting:
        releaseLinkLater(c);
        connectFailed(c, message);
        return;
    case State::Open:
        // Ended as by the peer; the failure is reported after what the peer
        // sent before it, in order.
        c->m_failure = message;
        clearQueue(c);
        peerGone(c);
        return;
    case State::Lingering:
        releaseLinkLater(c);
        return;
    case State::PeerClosed:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::netBatchFinished()
{
    m_polling = false;
    // Data is the busy path: serve it now when nothing else runs, rather than
    // at the next turn of the loop.
    if (!hasWork())
        return;
    if (m_busy == 0 && !m_delivering)
        deliver();
    else
        scheduleDelivery();
}

void TcpComponent::peerGone(TcpConnection *c)
{
    c->m_state = State::PeerClosed;
    markReady(c);
}

// ---- releasing sockets -----------------------------------------------------

void TcpComponent::releaseLink(TcpConnection *c)
{
    if (!c->m_link)
        return;
    c->m_link.reset();
    countOut(c);
    linkReleased();
}

void TcpComponent::releaseLinkLater(TcpConnection *c)
{
    // Called from the engine's own report: the link is still in use there.
    if (c->m_link)
    {
        c->m_link->context = nullptr;
        if (m_released.empty())
            QMetaObject::invokeMethod(
                this, [this] { m_released.clear(); }, Qt::QueuedConnection);
        m_released.push_back(std::move(c->m_link));
        countOut(c);
        linkReleased();
    }
    if (c->m_state == State::Lingering)
    {
        c->m_state = State::Gone;
        c->deleteLater();
    }
}

void TcpComponent::linkReleased()
{
    --m_open;
    // Enough connections have closed since the pause to leave room again.
    if (m_acceptPaused && m_server && (m_open == 0 || m_openAtPause - m_open >= ResumeGap))
    {
        if (m_acceptRetry)
            m_acceptRetry->stop();
        acceptAgain();
        announceAccepting(true);
    }
}

// ---- sending and reading ---------------------------------------------------

qint64 TcpComponent::send(const QByteArray &text, TcpConnection *connection, SendKind kind)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (text.isEmpty())
        return 0;
    if (!c || c->m_state != State::Open)
    {
        reportError(QStringLiteral("Cannot send: the connection is closed"), c);
        return 0;
    }
    const bool snapshot = kind == SendKind::Snapshot;
    // A connection has at most one snapshot that has not started to leave:
    // waiting for its turn in the queue, or held back for its pace.
    const qint64 replaced = !snapshot              ? 0
                            : c->m_snapshotAt >= 0 ? c->m_queue[size_t(c->m_snapshotAt)].size()
                                                   : c->m_held.size();
    if (c->bytesToWrite() - replaced + text.size() > SendLimit)
    {
        // A peer that does not read must not make us buffer without bound.
        if (dropStuckReaders)
        {
            dropStuck(c);
            return 0;
        }
        if (!c->m_sendRefusalPending)
        {
            c->m_sendRefusalPending = true;
            reportError(QStringLiteral("Cannot send to %1: its send buffer is full").arg(c->m_peer), c);
        }
        return 0;
    }
    if (snapshot)
    {
        if (c->m_snapshotAt >= 0)
        {
            // The older roster never started to leave: the newer one takes its place.
            c->m_queue[size_t(c->m_snapshotAt)] = text;
            c->m_queuedBytes += text.size() - replaced;
            return text.size();
        }
        if (!c->m_held.isNull() || m_clock.elapsed() < c->m_snapshotDue)
        {
            holdSnapshot(c, text);
            return text.size();
        }
        c->m_snapshotDue = m_clock.elapsed() + text.size() * 1000 / SnapshotRate;
    }
    return writeOrQueue(c, text, snapshot) ? text.size() : 0;
}

bool TcpComponent::writeOrQueue(TcpConnection *c, const QByteArray &text, bool snapshot)
{
    if (!c->m_queue.empty() || c->m_link->bytesToWrite() > 0)
    {
        // The link is still busy with an earlier text: this one waits here,
        // where a newer roster can still replace it.
        if (snapshot)
            c->m_snapshotAt = int(c->m_queue.size());
        c->m_queue.push_back(text);
        c->m_queuedBytes += text.size();
        return true;
    }
    // Nothing goes to a peer that has reset; the read side delivers what it
    // sent before it went (its "bye"), then the end, in order.
    return c->m_link->write(text);
}

void TcpComponent::holdSnapshot(TcpConnection *c, const QByteArray &text)
{
    // Too soon after the last one: rosters to one connection are paced, so
    // that however fast clients come and go, they take only a share of what
    // a slow reader reads and its messages do not wait behind them. The
    // newest is sent when its turn comes.
    if (c->m_held.isNull())
        m_paced.push_back(c);
    c->m_held = text;
    if (!m_paceTimer)
    {
        m_paceTimer = new QTimer(this);
        m_paceTimer->setSingleShot(true);
        connect(m_paceTimer, &QTimer::timeout, this, &TcpComponent::releaseHeld);
    }
    const qint64 wait = std::max<qint64>(0, c->m_snapshotDue - m_clock.elapsed());
    if (!m_paceTimer->isActive() || m_paceTimer->remainingTime() > wait)
        m_paceTimer->start(int(wait));
}

void TcpComponent::releaseHeld()
{
    const qint64 now = m_clock.elapsed();
    qint64 next = -1;
    std::vector<QPointer<TcpConnection>> waiting;
    std::vector<QPointer<TcpConnection>> paced;
    paced.swap(m_paced);
    for (const QPointer<TcpConnection> &c : paced)
    {
        if (!c || c->m_held.isNull())
            continue;
        if (c->m_state != State::Open)
        {
            c->m_held = QByteArray();
            continue;
        }
        if (now < c->m_snapshotDue)
        {
            waiting.push_back(c);
            next = next < 0 ? c->m_snapshotDue : std::min(next, c->m_snapshotDue);
            continue;
        }
        const QByteArray text = std::exchange(c->m_held, QByteArray());
        c->m_snapshotDue = now + text.size() * 1000 / SnapshotRate;
        writeOrQueue(c, text, true);
    }
    // Holds taken while sending stay behind those still waiting.
    waiting.insert(waiting.end(), m_paced.begin(), m_paced.end());
    m_paced.swap(waiting);
    if (!m_paced.empty())
    {
        for (const QPointer<TcpConnection> &c : m_paced)
            if (c)
                next = next < 0 ? c->m_snapshotDue : std::min(next, c->m_snapshotDue);
        m_paceTimer->start(int(std::max<qint64>(0, next - now)));
    }
}

void TcpComponent::pump(TcpConnection *c)
{
    // A write may report back at once (drained, or failed): the outer call
    // goes on.
    if (c->m_pumping)
        return;
    c->m_pumping = true;
    while (!c->m_queue.empty() && c->m_link && c->m_link->bytesToWrite() == 0 &&
           (c->m_state == State::Open || c->m_state == State::PeerClosed))
        dequeueInto(c);
    c->m_pumping = false;
}

void TcpComponent::dequeueInto(TcpConnection *c)
{
    const QByteArray text = std::move(c->m_queue.front());
    c->m_queue.pop_front();
    c->m_queuedBytes -= text.size();
    --c->m_snapshotAt;
    if (c->m_snapshotAt < 0)
        c->m_snapshotAt = -1;
    if (!c->m_link->write(text))
        clearQueue(c);
}

void TcpComponent::clearQueue(TcpConnection *c)
{
    c->m_queue.clear();
    c->m_queuedBytes = 0;
    c->m_snapshotAt = -1;
    c->m_held = QByteArray();
}

QByteArray TcpComponent::read(TcpConnection *connection)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (!c)
        return {};
    c->m_readThisEvent = true;
    switch (c->m_state)
    {
    case State::Open:
    case State::PeerClosed:
        return c->m_link ? c->m_link->read() : QByteArray();
    case State::Connecting:
    case State::Lingering:
    case State::Dropped:
    case State::Gone:
        break;
    }
    return {};
}

// ---- closing ---------------------------------------------------------------

void TcpComponent::closeForced(TcpConnection *c)
{
    if (c->m_lookup >= 0)
    {
        QHostInfo::abortHostLookup(c->m_lookup);
        c->m_lookup = -1;
    }
    switch (c->m_state)
    {
    case State::Connecting:
        releaseLink(c);
        c->m_state = State::Gone;
        return;
    case State::Open:
    case State::PeerClosed:
        // What was sent before the close still goes, in order.
        c->m_pumping = true;
        while (!c->m_queue.empty())
            dequeueInto(c);
        c->m_pumping = false;
        if (c->m_link->flush())
        {
            releaseLink(c);
            c->m_state = State::Gone;
            return;
        }
        // The kernel could not take everything yet: the component forgets the
        // connection at once, and it finishes sending on its own, bounded.
        c->m_state = State::Lingering;
        c->m_link->linger();
        QTimer::singleShot(LingerMs, c, [this, c] { finishLinger(c); });
        return;
    case State::Lingering:
    case State::Dropped:
    case State::Gone:
        return;
    }
}

void TcpComponent::finishLinger(TcpConnection *c)
{
    if (c->m_state != State::Lingering)
        return;
    releaseLink(c);
    c->m_state = State::Gone;
    c->deleteLater();
}

void TcpComponent::retire(TcpConnection *c)
{
    closeForced(c);
    // A lingering connection deletes itself once its last bytes are out.
    if (c->m_state != State::Lingering)
        c->deleteLater();
}

void TcpComponent::disconnectOne(TcpConnection *connection)
{
    if (!connection)
        return;
    switch (connection->m_state)
    {
    case State::Connecting:
    case State::Open:
    case State::PeerClosed:
        break;
    case State::Lingering:
    case State::Dropped:
    case State::Gone:
        return;
    }
    removeFromList(connection);
    if (connection == m_client)
        m_client = nullptr;
    retire(connection);
}

void TcpComponent::disconnectAll()
{
    if (m_server)
    {
        m_server->close();
        m_server->deleteLater();
        m_server = nullptr;
    }
    std::vector<TcpConnection *> all;
    all.swap(m_list);
    m_keys.clear();
    all.insert(all.end(), m_arrivals.begin(), m_arrivals.end());
    m_arrivals.clear();
    if (m_client)
        all.push_back(m_client);
    m_client = nullptr;
    m_clientConnectPending = false;
    m_cursor = -1;
    // Whatever was still to be told about the connections and the listener
    // ends with them.
    for (TcpConnection *c : m_drops)
    {
        c->m_state = State::Gone;
        c->deleteLater();
    }
    m_drops.clear();
    m_acceptNotices.clear();
    m_refusals.clear();
    m_lastRefusal.clear();
    m_acceptPaused = false;
    if (m_acceptRetry)
        m_acceptRetry->stop();
    for (TcpConnection *c : all)
    {
        if (c->m_state != State::Lingering && c->m_state != State::Gone)
            retire(c);
    }
}

void TcpComponent::dropStuck(TcpConnection *c)
{
    removeFromList(c);
    if (c == m_client)
        m_client = nullptr;
    c->m_state = State::Dropped;
    clearQueue(c);
    // Cut with a reset: the kernel lets go at once of what it still holds
    // for a peer that will not read it.
    c->m_link->cut();
    releaseLink(c);
    m_drops.push_back(c);
    scheduleDelivery();
}

void TcpComponent::removeFromList(TcpConnection *c)
{
    const auto it = std::find(m_list.begin(), m_list.end(), c);
    if (it != m_list.end())
    {
        const int index = int(it - m_list.begin());
        m_list.erase(it);
        m_keys.erase(m_keys.begin() + index);
        // Keep a walk in progress on the connection it stood on.
        if (index <= m_cursor)
            --m_cursor;
    }
    const auto arrival = std::find(m_arrivals.begin(), m_arrivals.end(), c);
    if (arrival != m_arrivals.end())
        m_arrivals.erase(arrival);
}

// ---- walking the list by address ------------------------------------------

bool TcpComponent::PeerKey::make(const QByteArray &address, PeerKey &key)
{
    key = PeerKey();
    char bytes[sizeof key.words] = {};
    if (address.size() >= qsizetype(sizeof bytes))
        return false;
    std::memcpy(bytes, address.constData(), size_t(address.size()));
    bytes[sizeof bytes - 1] = char(address.size());
    std::memcpy(key.words, bytes, sizeof bytes);
    return true;
}

bool TcpComponent::stepCursorTo(const QByteArray &address)
{
    PeerKey key;
    // No peer address is longer than a dotted IPv4 one: such a target matches none.
    if (m_server && PeerKey::make(address, key))
    {
        for (int i = m_cursor + 1; i < int(m_keys.size()); ++i)
        {
            if (m_keys[size_t(i)] == key)
            {
                m_cursor = i;
                return true;
            }
        }
    }
    m_cursor = -1;
    return false;
}

// ---- event delivery --------------------------------------------------------

void TcpComponent::reportError(const QString &message, TcpConnection *c)
{
    m_errors.push_back(PendingError{message, c});
    scheduleDelivery();
}

void TcpComponent::markReady(TcpConnection *c)
{
    if (!c->m_queued)
    {
        c->m_queued = true;
        m_ready.push_back(c);
    }
    scheduleDelivery();
}

bool TcpComponent::hasWork() const
{
    return !m_errors.empty() || m_clientConnectPending || !m_drops.empty() || !m_acceptNotices.empty() ||
           !m_refusals.empty() || !m_arrivals.empty() || !m_ready.empty();
}

void TcpComponent::scheduleDelivery()
{
    // While a handler runs nothing is scheduled: it resumes when the handler returns.
    if (m_deliveryScheduled || m_busy > 0 || m_polling)
        return;
    m_deliveryScheduled = true;
    QMetaObject::invokeMethod(this, &TcpComponent::deliverQueued, Qt::QueuedConnection);
}

void TcpComponent::deliverQueued()
{
    m_deliveryScheduled = false;
    deliver();
}

void TcpComponent::deliver()
{
    if (m_busy > 0 || m_delivering)
        return;
    // Handlers post nothing while the batch runs: it goes on with their work.
    const bool wasScheduled = m_deliveryScheduled;
    m_deliveryScheduled = true;
    m_delivering = true;
    for (int i = 0; i < DeliveryBatch; ++i)
    {
        if (!deliverOne())
            break;
    }
    m_delivering = false;
    m_deliveryScheduled = wasScheduled;
    if (hasWork())
        scheduleDelivery();
}

bool TcpComponent::deliverOne()
{
    if (!m_errors.empty())
    {
        PendingError e = std::move(m_errors.front());
        m_errors.pop_front();
        TcpConnection *c = e.connection.data();
        if (c)
            c->m_sendRefusalPending = false;
        runHandler([&] { emit OnError(e.message, c); });
        return true;
    }
    if (m_clientConnectPending && m_client)
    {
        m_clientConnectPending = false;
        TcpConnection *c = m_client;
        c->m_announced = true;
        runHandler([&] { emit OnConnect(c); });
        return true;
    }
    m_clientConnectPending = false;
    if (!m_drops.empty())
    {
        TcpConnection *c = m_drops.front();
        m_drops.pop_front();
        QPointer<TcpConnection> alive = c;
        runHandler([&] { emit OnDrop(c); });
        if (alive)
        {
            c->m_state = State::Gone;
            c->deleteLater();
        }
        return true;
    }
    if (!m_acceptNotices.empty())
    {
        const bool accepting = m_acceptNotices.front();
        m_acceptNotices.pop_front();
        runHandler([&] { emit OnAcceptingChange(accepting); });
        return true;
    }
    if (!m_refusals.empty())
    {
        const QString address = std::move(m_refusals.front());
        m_refusals.pop_front();
        runHandler([&] { emit OnRefuse(address); });
        return true;
    }
    if (!m_arrivals.empty())
    {
        TcpConnection *c = m_arrivals.front();
        m_arrivals.pop_front();
        // The newest connection stands right behind the listener.
        m_list.insert(m_list.begin(), c);
        PeerKey key;
        PeerKey::make(c->m_peerBytes, key);
        m_keys.insert(m_keys.begin(), key);
        if (m_cursor >= 0)
            ++m_cursor;
        c->m_announced = true;
        runHandler([&] { emit OnAccept(c); });
        return true;
    }
    while (!m_ready.empty())
    {
        QPointer<TcpConnection> c = std::move(m_ready.front());
        m_ready.pop_front();
        if (!c)
            continue;
        c->m_queued = false;
        if (!c->m_announced || (c->m_state != State::Open && c->m_state != State::PeerClosed))
            continue;
        if (c->bytesAvailable() > 0)
        {
            c->m_readThisEvent = false;
            runHandler([&] { emit OnReceive(c); });
            // Bytes beyond one read raise a later, separate event, and so do
            // bytes an engine took in without a word while the handler ran. A
            // handler that did not read waits for the next arrival instead of
            // spinning.
            if (c && c->m_readThisEvent &&
                ((c->m_state == State::Open && c->bytesAvailable() > 0) || c->m_state == State::PeerClosed))
                markReady(c);
            return true;
        }
        if (c->m_state == State::PeerClosed && !c->m_endReported && !c->m_failure.isEmpty())
        {
            // A failed connection: what went wrong, then its end.
            const QString message = std::exchange(c->m_failure, QString());
            runHandler([&] { emit OnError(message, c); });
            if (c && c->m_state == State::PeerClosed)
                markReady(c);
            return true;
        }
        if (c->m_state == State::PeerClosed && !c->m_endReported)
        {
            // The peer has closed: one empty read, then the connection is dropped.
            c->m_endReported = true;
            runHandler([&] { emit OnReceive(c); });
            if (c && c->m_state == State::PeerClosed)
            {
                removeFromList(c);
                if (c == m_client)
                    m_client = nullptr;
                retire(c);
            }
            return true;
        }
    }
    return false;
}
