#include "tcpcomponent.h"

#include "errorreport.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace
{
// How long a forcibly closed connection may take to hand its last bytes to a
// peer whose window is full before it is cut.
constexpr int LingerMs = 10000;
// Events delivered per turn of the event loop before it gets a breath.
constexpr int DeliveryBatch = 64;

QString DottedIPv4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : address.toString();
}
} // namespace

TcpConnection::TcpConnection(TcpComponent *owner, QTcpSocket *socket) : QObject(owner), m_socket(socket)
{
    socket->setParent(this);
    m_peer = DottedIPv4(socket->peerAddress());
    m_peerBytes = m_peer.toLatin1();
}

bool TcpConnection::isConnected() const
{
    return !m_closing && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

TcpComponent::TcpComponent(QObject *parent) : QObject(parent) {}

TcpComponent::~TcpComponent()
{
    // Quietly: no event may reach a window that is going away.
    const auto sockets = findChildren<QTcpSocket *>();
    for (QTcpSocket *s : sockets)
    {
        s->disconnect(this);
        s->flush();
        s->abort();
    }
}

template <class F> void TcpComponent::runHandler(F &&f)
{
    ++m_busy;
    RunHandler(std::forward<F>(f));
    --m_busy;
    if (m_busy == 0 && hasWork())
        scheduleDelivery();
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
    else
    {
        m_server = new QTcpServer(this);
        m_server->setListenBacklogSize(ListenBacklog);
        connect(m_server, &QTcpServer::newConnection, this, &TcpComponent::takeArrivals);
        connect(m_server, &QTcpServer::acceptError, this,
                [this](QAbstractSocket::SocketError) { reportError(m_server->errorString(), nullptr); });
        // Qt sets SO_REUSEADDR on Unix listeners: a restart is not blocked by
        // connections in TIME_WAIT, while a second live listener is still refused.
        if (!m_server->listen(address, listenPort))
        {
            failure = m_server->errorString();
            delete m_server;
            m_server = nullptr;
        }
    }
    if (m_server)
    {
        m_cursor = -1;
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

void TcpComponent::takeArrivals()
{
    // Take every accepted socket at once, so its peer address is fixed before
    // the peer can close it; OnAccept follows from the delivery queue.
    while (m_server && m_server->hasPendingConnections())
    {
        if (QTcpSocket *s = m_server->nextPendingConnection())
            m_arrivals.push_back(adopt(s));
    }
    scheduleDelivery();
}

// ---- client role -----------------------------------------------------------

bool TcpComponent::connectTo(const QString &address, quint16 connectPort)
{
    if (m_client)
    {
        TcpConnection *old = m_client;
        m_client = nullptr;
        closeForced(old);
        old->deleteLater();
    }
    m_clientConnectPending = false;

    auto *socket = new QTcpSocket;
    TcpConnection *c = adopt(socket);
    m_client = c;
    connect(socket, &QTcpSocket::connected, this,
            [this, c]
            {
                c->m_peer = DottedIPv4(c->m_socket->peerAddress());
                c->m_peerBytes = c->m_peer.toLatin1();
                m_clientConnectPending = true;
                scheduleDelivery();
            });
    if (!m_source.isNull() && !socket->bind(m_source, 0))
    {
        reportError(socket->errorString(), nullptr);
        return false;
    }
    // IPv4 only: a host name resolves to its first reachable IPv4 address.
    socket->connectToHost(address, connectPort, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
    return true;
}

TcpConnection *TcpComponent::clientConnection() const
{
    return m_client && m_client->m_announced ? m_client.data() : nullptr;
}

// ---- both roles ------------------------------------------------------------

TcpConnection *TcpComponent::adopt(QTcpSocket *socket)
{
    auto *c = new TcpConnection(this, socket);
    // Bounded: a peer that floods waits on TCP back-pressure, not in our memory.
    socket->setReadBufferSize(MaxRead);
    // Each command is one small send that a person waits for: no Nagle delay.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QTcpSocket::readyRead, this,
            [this, c]
            {
                markReady(c);
                // Data is the busy path: serve it now when nothing else runs, rather
                // than at the next turn of the loop.
                if (m_busy == 0 && !m_delivering)
                    deliver();
            });
    connect(socket, &QTcpSocket::disconnected, this, [this, c] { markReady(c); });
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this, c](QAbstractSocket::SocketError error)
            {
                // A peer's close (FIN, RST or crash) is the end of the conversation,
                // seen as an empty read, never as an error.
                if (error == QAbstractSocket::RemoteHostClosedError)
                    markReady(c);
                else
                    reportError(c->m_socket->errorString(), c);
            });
    return c;
}

qint64 TcpComponent::send(const QByteArray &text, TcpConnection *connection)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (text.isEmpty())
        return 0;
    if (!c || !c->isConnected())
    {
        reportError(QStringLiteral("Cannot send: the connection is closed"), c);
        return 0;
    }
    QTcpSocket *s = c->m_socket;
    if (s->bytesToWrite() + text.size() > SendLimit)
    {
        // Qt would buffer without bound for a peer that does not read.
        if (!c->m_sendRefusalPending)
        {
            c->m_sendRefusalPending = true;
            reportError(QStringLiteral("Cannot send to %1: its send buffer is full").arg(c->m_peer), c);
        }
        return 0;
    }
    // Straight to the kernel while nothing waits in Qt's buffer: no copy and
    // no write notifier to arm and disarm. What the kernel does not take now
    // goes to Qt's buffer, behind which later sends queue in order.
    // Nothing goes to a peer that has reset: Qt would abort on the failed write
    // and drop what the peer sent before it went (its "bye"); the read side
    // delivers that, then the end, in order.
    const int fd = int(s->socketDescriptor());
    qsizetype sent = 0;
    if (s->bytesToWrite() == 0)
    {
        const ssize_t n = ::send(fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent = n;
        else if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return 0;
    }
    else
    {
        pollfd state{fd, 0, 0};
        if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)))
            return 0;
    }
    if (sent < text.size())
    {
        // Errors other than a full buffer surface through Qt's own write.
        s->write(text.constData() + sent, text.size() - sent);
        s->flush();
    }
    return text.size();
}

QByteArray TcpComponent::read(TcpConnection *connection)
{
    TcpConnection *c = connection ? connection : m_client.data();
    if (!c)
        return {};
    c->m_readThisEvent = true;
    if (c->m_closing || !c->m_socket || !c->m_socket->isOpen() || c->m_socket->bytesAvailable() == 0)
        return {};
    // Exactly what waits (at most MaxRead): asking for more would allocate it.
    return c->m_socket->read(std::min(c->m_socket->bytesAvailable(), MaxRead));
}

void TcpComponent::closeForced(TcpConnection *c)
{
    c->m_closing = true;
    QTcpSocket *s = c->m_socket;
    if (!s)
        return;
    s->disconnect(this);
    if (s->state() != QAbstractSocket::ConnectedState)
    {
        s->abort();
        return;
    }
    s->flush();
    if (s->bytesToWrite() == 0)
    {
        s->abort();
        return;
    }
    // The kernel could not take everything yet: the component forgets the
    // connection at once, and the socket finishes sending on its own, bounded.
    c->m_socket = nullptr;
    s->setParent(this);
    connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
    QTimer::singleShot(LingerMs, s,
                       [s]
                       {
                           s->abort();
                           s->deleteLater();
                       });
    s->disconnectFromHost();
}

void TcpComponent::disconnectOne(TcpConnection *connection)
{
    if (!connection || connection->m_closing)
        return;
    closeForced(connection);
    removeFromList(connection);
    if (connection == m_client)
        m_client = nullptr;
    connection->deleteLater();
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
    all.insert(all.end(), m_arrivals.begin(), m_arrivals.end());
    m_arrivals.clear();
    if (m_client)
        all.push_back(m_client);
    m_client = nullptr;
    m_clientConnectPending = false;
    m_cursor = -1;
    for (TcpConnection *c : all)
    {
        if (c->m_closing)
            continue;
        closeForced(c);
        c->deleteLater();
    }
}

void TcpComponent::removeFromList(TcpConnection *c)
{
    const auto it = std::find(m_list.begin(), m_list.end(), c);
    if (it != m_list.end())
    {
        const int index = int(it - m_list.begin());
        m_list.erase(it);
        // Keep a walk in progress on the connection it stood on.
        if (index <= m_cursor)
            --m_cursor;
    }
    const auto arrival = std::find(m_arrivals.begin(), m_arrivals.end(), c);
    if (arrival != m_arrivals.end())
        m_arrivals.erase(arrival);
}

// ---- the connection list and its cursor ------------------------------------

void TcpComponent::resetCursor()
{
    m_cursor = -1;
}

bool TcpComponent::stepCursor()
{
    if (m_server && m_cursor + 1 < int(m_list.size()))
    {
        ++m_cursor;
        return true;
    }
    m_cursor = -1;
    return false;
}

TcpConnection *TcpComponent::cursor() const
{
    return m_cursor >= 0 && m_cursor < int(m_list.size()) ? m_list[size_t(m_cursor)] : nullptr;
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
    return !m_errors.empty() || m_clientConnectPending || !m_arrivals.empty() || !m_ready.empty();
}

void TcpComponent::scheduleDelivery()
{
    // While a handler runs nothing is scheduled: it resumes when the handler returns.
    if (m_deliveryScheduled || m_busy > 0)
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
    if (!m_arrivals.empty())
    {
        TcpConnection *c = m_arrivals.front();
        m_arrivals.pop_front();
        // The newest connection stands right behind the listener.
        m_list.insert(m_list.begin(), c);
        if (m_cursor >= 0)
            ++m_cursor;
        c->m_announced = true;
        runHandler([&] { emit OnAccept(c); });
        return true;
    }
    while (!m_ready.empty())
    {
        QPointer<TcpConnection> c = m_ready.front();
        m_ready.pop_front();
        if (!c)
            continue;
        c->m_queued = false;
        if (c->m_closing || !c->m_socket || !c->m_announced)
            continue;
        QTcpSocket *s = c->m_socket;
        if (s->bytesAvailable() > 0)
        {
            c->m_readThisEvent = false;
            runHandler([&] { emit OnReceive(c); });
            // Bytes beyond one read raise a later, separate event. A handler
            // that did not read waits for the next arrival instead of spinning.
            if (c && !c->m_closing && c->m_socket && c->m_readThisEvent &&
                (c->m_socket->bytesAvailable() > 0 || c->m_socket->state() == QAbstractSocket::UnconnectedState))
                markReady(c);
            return true;
        }
        if (s->state() == QAbstractSocket::UnconnectedState && !c->m_endReported)
        {
            // The peer has closed: one empty read, then the connection is dropped.
            c->m_endReported = true;
            runHandler([&] { emit OnReceive(c); });
            if (c && !c->m_closing)
            {
                removeFromList(c);
                if (c == m_client)
                    m_client = nullptr;
                c->m_closing = true;
                c->deleteLater();
            }
            return true;
        }
    }
    return false;
}
