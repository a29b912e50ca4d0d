#include "tcpcomponent.h"

#include "deliveryqueue.h"
#include "snapshotpacer.h"
#include "systemerror.h"

#include <QEventLoop>
#include <QHostInfo>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace
{
// How often held senders are looked at again.
constexpr int SlowReviewMs = 20;

// How long a forcibly closed connection may take to hand its last bytes to a
// peer whose window is full before it is cut.
constexpr int LingerMs = 10000;

// An error text with the address and port it concerns: "Connection refused
// (127.0.0.1 port 5600)".
QString AtEndpoint(const QString &message, const QString &address, quint16 port)
{
    return QStringLiteral("%1 (%2 port %3)").arg(message, address).arg(port);
}
} // namespace

TcpComponent::TcpComponent(QObject *parent) : QObject(parent), m_engine(NetEngine::create(this))
{
    m_pacer = new SnapshotPacer(this);
    m_delivery = new DeliveryQueue(this, this);
    AcceptGate::Hooks hooks;
    hooks.accepted = [this](qintptr fd) { return acceptDescriptor(fd); };
    hooks.acceptingChanged = [this](bool accepting) {
        m_delivery->post(NetEvent{NetEvent::Kind::AcceptingChange, nullptr, {}, {}, accepting});
    };
    hooks.refused = [this](const QString &address) {
        m_delivery->post(NetEvent{NetEvent::Kind::Refusal, nullptr, address, {}, false});
    };
    hooks.failed = [this](const QString &message)
    { reportError(AtEndpoint(message, m_listenAddress, m_listenPort), nullptr); };
    m_gate = new AcceptGate(m_engine.get(), std::move(hooks), this);
    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, &TcpComponent::connectTimedOut);
    m_slowTimer = new QTimer(this);
    m_slowTimer->setInterval(SlowReviewMs);
    connect(m_slowTimer, &QTimer::timeout, this, &TcpComponent::reviewSlowed);
    m_clock.start();
}

TcpComponent::~TcpComponent()
{
    // Quietly: no event may reach a window that is going away. What the kernel
    // takes now still reaches the peers.
    const auto connections = findChildren<TcpConnection *>(Qt::FindDirectChildrenOnly);
    for (TcpConnection *c : connections)
        c->closeQuietly();
    m_released.clear();
    delete m_gate;
    m_gate = nullptr;
    m_engine.reset();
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
    return m_gate->addressCap();
}

// ---- server role -----------------------------------------------------------

bool TcpComponent::listen(quint16 listenPort, const QString &interfaceText)
{
    QString failure;
    QHostAddress address;
    if (!address.setAddress(interfaceText) || address.protocol() != QAbstractSocket::IPv4Protocol)
        failure = QStringLiteral("Invalid IPv4 interface address: ") + interfaceText;
    else if (!m_engine->failure().isEmpty())
        failure = m_engine->failure();
    else if (m_gate->listen(address, listenPort, &failure))
    {
        m_listenAddress = interfaceText;
        m_listenPort = listenPort;
        m_list.resetCursor();
        return true;
    }
    else
        failure = AtEndpoint(failure, interfaceText, listenPort);
    m_gate->close();
    // The reason goes out during the call; the caller then sees false.
    runHandler([&] { emit OnError(failure, nullptr); });
    return false;
}

bool TcpComponent::isListening() const
{
    return m_gate->isListening();
}

bool TcpComponent::acceptDescriptor(qintptr descriptor)
{
    auto *c = new TcpConnection(this);
    QString error;
    std::unique_ptr<NetLink> link = m_engine->adopt(descriptor, c, &error);
    if (!link)
    {
        c->gone();
        c->deleteLater();
        reportError(error, nullptr);
        return false;
    }
    m_gate->held();
    // OnAccept follows from the delivery queue.
    c->accepted(std::move(link));
    c->setCounted(m_gate->admit(c->ipv4(), c->peerAddressBytes()));
    if (!c->isCounted())
    {
        // Reset at once: the kernel lets go of it, and nobody hears of it.
        c->gone();
        c->link()->cut();
        releaseLink(c);
        delete c;
        return false;
    }
    m_delivery->post(NetEvent{NetEvent::Kind::Arrival, c, {}, {}, false});
    return true;
}

// ---- client role -----------------------------------------------------------

bool TcpComponent::connectTo(const QString &address, quint16 connectPort)
{
    if (m_client)
    {
        TcpConnection *old = m_client;
        m_client = nullptr;
        m_delivery->withdraw(old);
        retire(old);
    }
    m_clientPort = connectPort;
    m_clientHost = address;

    auto *c = new TcpConnection(this);
    m_client = c;
    m_connectTimer->start(m_connectTimeoutMs);
    QHostAddress literal;
    if (literal.setAddress(address) && literal.protocol() == QAbstractSocket::IPv4Protocol)
    {
        startConnect(c, literal);
        return c->state() == State::Connecting;
    }
    // A host name: its first IPv4 address.
    c->lookupStarted(QHostInfo::lookupHost(address, c,
                                           [this, c](const QHostInfo &info)
                                           {
                                               c->lookupEnded();
                                               const auto addresses = info.addresses();
                                               const auto v4 = std::find_if(
                                                   addresses.begin(), addresses.end(),
                                                   [](const QHostAddress &a)
                                                   { return a.protocol() == QAbstractSocket::IPv4Protocol; });
                                               if (c->state() != State::Connecting)
                                                   return;
                                               if (info.error() != QHostInfo::NoError)
                                                   connectFailed(c, EnglishSystemText(info.errorString()));
                                               else if (v4 == addresses.end())
                                                   connectFailed(c, QStringLiteral("Host not found"));
                                               else
                                                   startConnect(c, *v4);
                                           }));
    return true;
}

void TcpComponent::startConnect(TcpConnection *c, const QHostAddress &address)
{
    c->aimAt(address);
    QString error;
    std::unique_ptr<NetLink> link = m_engine->connectTo(address, m_clientPort, m_source, c, &error);
    if (!link)
    {
        connectFailed(c, error);
        return;
    }
    m_gate->held();
    c->attempting(std::move(link));
}

void TcpComponent::connectFailed(TcpConnection *c, const QString &message)
{
    // The attempt ends here: reported, and never announced.
    if (c == m_client)
        m_connectTimer->stop();
    c->gone();
    reportError(atServer(message, c), c);
}

void TcpComponent::connectTimedOut()
{
    TcpConnection *c = m_client;
    if (!c || c->state() != State::Connecting)
        return;
    // Given up as if it had failed: the lookup or the socket goes, and the
    // window hears why.
    c->abortLookup();
    releaseLink(c);
    connectFailed(
        c, QStringLiteral("Connection timed out after %1 seconds").arg(QString::number(m_connectTimeoutMs / 1000.0)));
}

bool TcpComponent::isConnecting() const
{
    return m_client && (m_client->state() == State::Connecting ||
                        (m_client->state() == State::Open && !m_client->deliveryMarks().announced()));
}

QString TcpComponent::atServer(const QString &message, const TcpConnection *c) const
{
    if (c != m_client.data())
        return message;
    // The server as typed, and the address it came to when that was a name.
    const QString peer = c->peerAddress();
    const QString address =
        peer.isEmpty() || peer == m_clientHost ? m_clientHost : m_clientHost + QStringLiteral(", ") + peer;
    return AtEndpoint(message, address, m_clientPort);
}

TcpConnection *TcpComponent::clientConnection() const
{
    return m_client && m_client->deliveryMarks().announced() ? m_client.data() : nullptr;
}

void TcpComponent::peerGone(TcpConnection *c)
{
    c->peerClosed();
    markReady(c);
}

// ---- releasing sockets -----------------------------------------------------

void TcpComponent::releaseLink(TcpConnection *c)
{
    if (!c->link())
        return;
    c->takeLink().reset();
    linkReleased(c);
}

void TcpComponent::releaseLinkLater(TcpConnection *c)
{
    // Called from the engine's own report: the link is still in use there.
    if (c->link())
    {
        c->link()->context = nullptr;
        if (m_released.empty())
            QMetaObject::invokeMethod(
                this, [this] { m_released.clear(); }, Qt::QueuedConnection);
        m_released.push_back(c->takeLink());
        linkReleased(c);
    }
    if (c->state() == State::Lingering)
    {
        c->gone();
        c->deleteLater();
        lingerEnded();
    }
}

void TcpComponent::linkReleased(TcpConnection *c)
{
    // What it still held is no longer queued by us.
    c->clearQueue();
    account(c);
    if (c->isCounted())
    {
        c->setCounted(false);
        m_gate->left(c->ipv4());
    }
    m_gate->released();
}

// ---- sending and reading ---------------------------------------------------

qint64 TcpComponent::send(const QByteArray &text, TcpConnection *connection, SendKind kind)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (text.isEmpty())
        return 0;
    m_turnBytes += text.size();
    if (!c || c->state() != State::Open)
        return refuseSend(c, Refusal::Closed);
    const bool snapshot = kind == SendKind::Snapshot;
    // A connection has at most one snapshot that has not started to leave:
    // waiting in its queue, or held back for its pace.
    const qint64 replaced = snapshot ? c->unsentSnapshotBytes() : 0;
    const qint64 before = c->bytesToWrite();
    if (before - replaced + text.size() > SendLimit)
        return refuseSend(c, Refusal::Full);
    // All the queues together stay within the budget, counting the text as
    // if none of it went straight to the kernel.
    if (m_queuedTotal - replaced + text.size() > m_queueBudget)
    {
        if (!makeRoom(text.size() - replaced))
            return refuseSend(c, Refusal::OverBudget);
        if (c->state() != State::Open)
            return 0; // dropped to make room: it held the most
    }
    // A newer roster takes the place of one that waits; one that comes too
    // soon after the last waits its turn.
    if (snapshot && (c->replaceQueuedSnapshot(text) || !m_pacer->mayGo(c, text)))
    {
        account(c);
        return text.size();
    }
    // Nothing waited before it (making room drops, never adds): the link
    // need not be asked again.
    const bool handed = c->hand(text, snapshot, before == 0);
    account(c);
    if (!handed)
        return 0;
    // What it holds now, as just counted.
    const qint64 waiting = c->charged();
    if (c->isStalled() && waiting <= ReleaseMark)
        c->setStalled(false);
    // What a sender adds to a reader that is far behind is the sender's to
    // wait for, not the reader's to be dropped for.
    if (!snapshot && m_sender && m_sender != c && !c->isStalled() && waiting > HoldMark)
        charge(m_sender, c, text.size());
    return text.size();
}

qint64 TcpComponent::refuseSend(TcpConnection *c, Refusal why)
{
    switch (why)
    {
    case Refusal::Closed:
        reportError(QStringLiteral("Cannot send: the connection is closed"), c);
        break;
    case Refusal::Full:
        // A peer that does not read must not make us buffer without bound.
        if (dropStuckReaders)
            dropStuck(c, QStringLiteral("it is not reading"));
        else
            m_delivery->postSendRefusal(
                c, [c] { return QStringLiteral("Cannot send to %1: its send buffer is full").arg(c->peerAddress()); });
        break;
    case Refusal::OverBudget:
        m_delivery->postSendRefusal(
            c, [c] { return QStringLiteral("Cannot send to %1: the server's queues are full").arg(c->peerAddress()); });
        break;
    }
    return 0;
}

QByteArray TcpComponent::read(TcpConnection *connection)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (!c)
        return {};
    DeliveryQueue::noteRead(c);
    return c->read();
}

void TcpComponent::read(TcpConnection *connection, QByteArray &into)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (!c)
    {
        into.clear();
        return;
    }
    DeliveryQueue::noteRead(c);
    c->readInto(into);
}

// ---- closing ---------------------------------------------------------------

void TcpComponent::closeForced(TcpConnection *c)
{
    c->abortLookup();
    switch (c->state())
    {
    case State::Connecting:
        releaseLink(c);
        c->gone();
        return;
    case State::Open:
    case State::PeerClosed:
        c->handAll();
        if (c->link()->flush())
        {
            releaseLink(c);
            c->gone();
            return;
        }
        // The kernel could not take everything yet: the component forgets the
        // connection at once, and it finishes sending on its own, bounded.
        c->lingering();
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
    if (c->state() != State::Lingering)
        return;
    releaseLink(c);
    c->gone();
    c->deleteLater();
    lingerEnded();
}

bool TcpComponent::holdsLingering() const
{
    const auto connections = findChildren<TcpConnection *>(Qt::FindDirectChildrenOnly);
    return std::any_of(connections.begin(), connections.end(),
                       [](const TcpConnection *c) { return c->state() == State::Lingering; });
}

void TcpComponent::lingerEnded()
{
    if (m_lingerWait && !holdsLingering())
        m_lingerWait->quit();
}

void TcpComponent::finishSending(int ms)
{
    if (m_lingerWait || !holdsLingering())
        return;
    QEventLoop loop;
    m_lingerWait = &loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    m_lingerWait = nullptr;
}

void TcpComponent::retire(TcpConnection *c)
{
    closeForced(c);
    // A lingering connection deletes itself once its last bytes are out.
    if (c->state() != State::Lingering)
        c->deleteLater();
}

void TcpComponent::disconnectOne(TcpConnection *connection)
{
    if (!connection)
        return;
    switch (connection->state())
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
    {
        m_client = nullptr;
        m_connectTimer->stop();
    }
    retire(connection);
}

void TcpComponent::disconnectAll()
{
    m_gate->close();
    std::vector<TcpConnection *> all = m_list.takeAll();
    // Whatever was still to be told about the connections and the listener
    // ends with them.
    for (const NetEvent &e : m_delivery->takeNotices())
    {
        TcpConnection *c = e.connection;
        if (e.kind == NetEvent::Kind::Arrival && c)
            all.push_back(c);
        else if (e.kind == NetEvent::Kind::Drop && c)
        {
            c->gone();
            c->deleteLater();
        }
    }
    if (m_client)
        all.push_back(m_client);
    m_client = nullptr;
    m_connectTimer->stop();
    for (TcpConnection *c : all)
    {
        if (c->state() != State::Lingering && c->state() != State::Gone)
            retire(c);
    }
}

void TcpComponent::removeFromList(TcpConnection *c)
{
    m_list.remove(c);
    m_delivery->withdraw(c);
}
