// The portable engine: every connection on a QTcpSocket. Qt's sockets differ
// from the component's contract in ways that are guarded here: their write
// buffer has no bound (the owner checks bytesToWrite() before each write),
// their read buffer is bounded to one read, a buffered send waits for the
// next turn of the event loop unless flushed, a peer's close comes as
// RemoteHostClosedError and disconnected, never as a read, and a send that
// finds the peer reset closes the descriptor there and then, before any
// signal, taking the input the kernel still held with it.

#include "netengine.h"
#include "systemerror.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <limits>
#include <utility>

namespace
{
class QtEngine;

// Second descriptors stay out of the program's reserve where descriptors are
// numbered from the lowest free one; Windows' socket handles are not, and
// count against the connection budget instead (one per connection).
qintptr SecondDescriptorBound()
{
#ifdef Q_OS_WIN
    return std::numeric_limits<qintptr>::max();
#else
    return DescriptorLimit() - NetDescriptorReserve;
#endif
}

// A second descriptor for a socket, held while a send may fail: Qt closes its
// own inside a send that finds the peer reset, and with it the input the
// kernel still holds for the socket (the peer's "bye"). Through this one the
// socket, and that input, outlive Qt's close. Closed when let go, when its
// input is taken, or with it. Reading all the kernel holds before each send
// instead would narrow the loss, not end it: what came between that read and
// the send would still go with Qt's descriptor.
class KeptSocket
{
public:
    // Descriptors from below on are the program's reserve: never taken.
    explicit KeptSocket(qintptr below) : m_below(below) {}
    ~KeptSocket() { letGo(); }
    KeptSocket(const KeptSocket &) = delete;
    KeptSocket &operator=(const KeptSocket &) = delete;

    bool isHeld() const { return m_descriptor >= 0; }
    // Short of descriptors the send goes unguarded, rather than take one the
    // program keeps for itself.
    void keep(qintptr socket)
    {
        if (m_descriptor >= 0)
            return;
        m_descriptor = DuplicateDescriptor(socket);
        if (m_descriptor >= m_below)
            letGo();
    }
    void letGo() { CloseDescriptor(std::exchange(m_descriptor, -1)); }
    // Everything the kernel still holds for the socket, up to the end it
    // found; peerEnded says whether that end was the peer's close or reset.
    QByteArray takeInput(bool *peerEnded);

private:
    qintptr m_descriptor = -1;
    qintptr m_below;
};

QByteArray KeptSocket::takeInput(bool *peerEnded)
{
    *peerEnded = false;
    const qintptr kept = std::exchange(m_descriptor, -1);
    if (kept < 0)
        return {};
    // Read through a socket of its own, which closes the descriptor when done.
    QTcpSocket rest;
    rest.setProxy(QNetworkProxy::NoProxy);
    if (!rest.setSocketDescriptor(kept, QAbstractSocket::ConnectedState, QIODevice::ReadOnly))
    {
        CloseDescriptor(kept);
        return {};
    }
    // The kernel bounds how much. Each poll that brings nothing new (the end,
    // or an error) stops here.
    QByteArray input;
    while (rest.waitForReadyRead(0))
        input += rest.readAll();
    *peerEnded = rest.error() == QAbstractSocket::RemoteHostClosedError;
    return input;
}

class QtLink final : public NetLink
{
public:
    QtLink(QtEngine *engine, QTcpSocket *socket, void *tag);
    ~QtLink() override;

    QHostAddress peerAddress() const override { return m_socket->peerAddress(); }
    QHostAddress localAddress() const override { return m_socket ? m_socket->localAddress() : QHostAddress(); }
    qintptr descriptor() const override { return m_socket->socketDescriptor(); }
    qint64 bytesAvailable() const override { return m_saved.size() + m_socket->bytesAvailable(); }
    qint64 bytesToWrite() const override { return m_socket->bytesToWrite(); }
    QByteArray read() override;
    bool write(const QByteArray &bytes) override;
    bool flush() override;
    void linger() override { m_lingering = true; }
    void cut() override;

    void connectLater(const QHostAddress &address, quint16 port);

private:
    void hook();
    bool isOpen() const { return m_socket->state() == QAbstractSocket::ConnectedState; }
    void end(const QString *failure);
    // The second descriptor goes once nothing waits to be sent.
    void letGoIfSent();

    QtEngine *m_engine;
    QPointer<QTcpSocket> m_socket;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_connecting = false;
    bool m_ended = false; // the peer's close or a failure was reported
    bool m_lingering = false;
    bool m_polling = false; // inside a zero-time wait of our own
    KeptSocket m_kept;      // held while a send may fail
    QByteArray m_saved;     // input rescued from a socket Qt was closing
};

// A listener on QTcpServer, handing each accepted descriptor straight on.
class QtListener final : public NetListener
{
public:
    explicit QtListener(NetListenEvents *events) : m_server(new Server(events))
    {
        QObject::connect(
            m_server, &QTcpServer::acceptError, m_server,
            [server = m_server, events](QAbstractSocket::SocketError error)
            {
                events->netAcceptFailed(error == QAbstractSocket::SocketResourceError,
                                        EnglishSystemText(server->errorString()));
            });
    }
    ~QtListener() override
    {
        // Closed now, freed from the event loop: the owner may let go of it
        // from within one of its reports.
        m_server->close();
        m_server->deleteLater();
    }

    QTcpServer *server() const { return m_server; }
    quint16 port() const override { return m_server->serverPort(); }
    void setAccepting(bool accepting) override
    {
        // Qt's accept loop goes on while connections wait; no room for
        // pending ones ends it at once.
        if (accepting)
        {
            m_server->setMaxPendingConnections(m_pendingRoom);
            m_server->resumeAccepting();
            return;
        }
        m_server->setMaxPendingConnections(0);
        m_server->pauseAccepting();
    }

private:
    class Server : public QTcpServer
    {
    public:
        explicit Server(NetListenEvents *events) : m_events(events) {}

    protected:
        void incomingConnection(qintptr descriptor) override { m_events->netAccepted(descriptor); }

    private:
        NetListenEvents *m_events;
    };

    QTcpServer *m_server;
    const int m_pendingRoom = m_server->maxPendingConnections();
};

class QtEngine final : public QObject, public NetEngine
{
public:
    explicit QtEngine(NetEvents *events) : m_events(events), m_keepBelow(SecondDescriptorBound()) {}

    QString failure() const override { return {}; }

    std::unique_ptr<NetLink> adopt(qintptr descriptor, void *context, QString *error) override
    {
        QTcpSocket *socket = newSocket();
        if (!socket->setSocketDescriptor(descriptor))
        {
            // Qt keeps no descriptor it could not take; nor is there a
            // portable way to close it here.
            *error = EnglishSystemText(socket->errorString());
            delete socket;
            return nullptr;
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        applyOptions(socket);
        return std::make_unique<QtLink>(this, socket, context);
    }

    std::unique_ptr<NetLink> connectTo(const QHostAddress &address, quint16 port, const QHostAddress &source,
                                       void *context, QString *error) override
    {
        QTcpSocket *socket = newSocket();
        if (!source.isNull() && !socket->bind(source, 0))
        {
            *error = EnglishSystemText(socket->errorString());
            delete socket;
            return nullptr;
        }
        auto link = std::make_unique<QtLink>(this, socket, context);
        link->connectLater(address, port);
        return link;
    }

    std::unique_ptr<NetListener> listen(const QHostAddress &address, quint16 port, int backlog, NetListenEvents *events,
                                        QString *error) override
    {
        // Qt sets SO_REUSEADDR on Unix listeners: a restart is not blocked by
        // connections in TIME_WAIT, while a second live listener is still refused.
        auto listener = std::make_unique<QtListener>(events);
        listener->server()->setListenBacklogSize(backlog);
        if (!listener->server()->listen(address, port))
        {
            *error = EnglishSystemText(listener->server()->errorString());
            return nullptr;
        }
        return listener;
    }

    NetEvents *events() const { return m_events; }

    void applyOptions(QTcpSocket *socket) const
    {
        const NetLinkOptions &options = linkOptions();
#if defined(Q_OS_UNIX) || defined(Q_OS_WIN)
        ApplyLinkOptions(socket->socketDescriptor(), options);
#else
        // Where the timings cannot be set, keep-alive runs on the system's own.
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
        if (options.sendBufferBytes > 0)
            socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, options.sendBufferBytes);
        if (options.receiveBufferBytes > 0)
            socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, options.receiveBufferBytes);
#endif
    }

    // Second descriptors stay out of the program's reserve.
    qintptr keepBelow() const
    {
        return m_keepBelow;
    }

private:
    QTcpSocket *newSocket()
    {
        auto *socket = new QTcpSocket(this);
        socket->setProxy(QNetworkProxy::NoProxy);
        // Memory stays bounded and no read leaves data behind: Qt stops
        // reading the kernel while one read's worth waits.
        socket->setReadBufferSize(NetLink::MaxRead);
        return socket;
    }

    NetEvents *m_events;
    qintptr m_keepBelow;
};

QtLink::QtLink(QtEngine *engine, QTcpSocket *socket, void *tag)
    : m_engine(engine), m_socket(socket), m_kept(engine->keepBelow())
{
    context = tag;
    hook();
}

QtLink::~QtLink()
{
    // The second descriptor, if any, goes with m_kept.
    *m_alive = false;
    if (!m_socket)
        return;
    QObject::disconnect(m_socket, nullptr, m_engine, nullptr);
    m_socket->abort();
    m_socket->deleteLater();
}

void QtLink::hook()
{
    QTcpSocket *s = m_socket;
    NetEvents *events = m_engine->events();
    QObject::connect(s, &QTcpSocket::connected, m_engine,
                     [this, s, events]
                     {
                         m_connecting = false;
                         s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                         m_engine->applyOptions(s);
                         events->netConnected(this);
                     });
    QObject::connect(s, &QIODevice::readyRead, m_engine, [this, events] { events->netReadable(this); });
    QObject::connect(s, &QIODevice::bytesWritten, m_engine,
                     [this, s, events]
                     {
                         letGoIfSent();
                         if (s->bytesToWrite() == 0)
                             events->netDrained(this);
                     });
    QObject::connect(s, &QAbstractSocket::errorOccurred, m_engine,
                     [this, s](QAbstractSocket::SocketError error)
                     {
                         // Our own poll that found nothing to do. Outside it,
                         // a time-out is the connection's: its peer stopped
                         // answering (keep-alive, or sent bytes never acknowledged).
                         if (error == QAbstractSocket::SocketTimeoutError && m_polling)
                             return;
                         // Qt aborts the socket next, dropping its input: take
                         // what it holds, then what the kernel still holds
                         // for the socket, in the order it came.
                         if (s->bytesAvailable() > 0)
                             m_saved += s->read(s->bytesAvailable());
                         bool peerEnded = false;
                         m_saved += m_kept.takeInput(&peerEnded);
                         // A reset is a close like any other: not an error to
                         // show. Qt on Windows words a send that finds it as a
                         // network error ("Unable to write"); the second
                         // socket then read up to the peer's end.
                         const bool closed = error == QAbstractSocket::RemoteHostClosedError ||
                                             (error == QAbstractSocket::NetworkError && peerEnded);
                         // Qt on Windows words some in the desktop's language.
                         const QString message = EnglishSystemText(s->errorString());
                         end(!m_connecting && closed ? nullptr : &message);
                     });
    QObject::connect(s, &QAbstractSocket::disconnected, m_engine,
                     [this]
                     {
                         m_kept.letGo();
                         end(nullptr);
                     });
}

void QtLink::letGoIfSent()
{
    if (m_kept.isHeld() && (!isOpen() || m_socket->bytesToWrite() == 0))
        m_kept.letGo();
}

void QtLink::end(const QString *failure)
{
    if (m_ended)
        return;
    m_ended = true;
    NetEvents *events = m_engine->events();
    if (failure)
        events->netFailed(this, *failure);
    else if (m_connecting)
        events->netFailed(this, QAbstractSocket::tr("The remote host closed the connection"));
    else
        events->netPeerClosed(this);
}

void QtLink::connectLater(const QHostAddress &address, quint16 port)
{
    // Started from the event loop: the outcome, even a failure Qt finds at
    // once, reaches an owner that already holds the link.
    m_connecting = true;
    std::weak_ptr<bool> alive = m_alive;
    QTcpSocket *s = m_socket;
    QMetaObject::invokeMethod(
        s,
        [alive, s, address, port]
        {
            if (!alive.expired())
                s->connectToHost(address, port);
        },
        Qt::QueuedConnection);
}

QByteArray QtLink::read()
{
    // Exactly what waits: Qt would otherwise allocate the whole bound first.
    // Reading the buffer empty lets Qt read the kernel again; the owner checks
    // bytesAvailable() afterwards, since Qt does not announce data it holds.
    if (m_saved.size() > MaxRead)
    {
        QByteArray data = m_saved.left(MaxRead);
        m_saved.remove(0, MaxRead);
        return data;
    }
    if (!m_saved.isEmpty())
    {
        QByteArray data;
        data.swap(m_saved);
        return data;
    }
    const qint64 n = std::min(m_socket->bytesAvailable(), MaxRead);
    return n > 0 ? m_socket->read(n) : QByteArray();
}

bool QtLink::write(const QByteArray &bytes)
{
    if (!isOpen())
        return false;
    // A send that finds the peer reset makes Qt close its descriptor at once,
    // and what the peer sent before (its "bye") would go with it: a second
    // descriptor keeps the socket, and that input, until the error signal
    // takes it. It is held for as long as bytes wait to be sent.
    m_kept.keep(m_socket->socketDescriptor());
    if (m_socket->write(bytes) != bytes.size())
    {
        letGoIfSent();
        return false;
    }
    // Straight to the kernel, as far as it takes it now, input first. One
    // poll, no waiting.
    m_polling = true;
    m_socket->waitForBytesWritten(0);
    m_polling = false;
    // The kernel takes more than the poll admits.
    if (isOpen() && m_socket->bytesToWrite() > 0)
        m_socket->flush();
    letGoIfSent();
    return isOpen();
}

bool QtLink::flush()
{
    if (isOpen())
    {
        m_kept.keep(m_socket->socketDescriptor());
        m_socket->flush();
        letGoIfSent();
    }
    return !isOpen() || m_socket->bytesToWrite() == 0;
}

void QtLink::cut()
{
    // Qt has no reset: the queue goes, and the kernel lets go of the rest as
    // the peer allows.
    QObject::disconnect(m_socket, nullptr, m_engine, nullptr);
    m_ended = true;
    m_socket->abort();
    m_kept.letGo();
}
} // namespace

std::unique_ptr<NetEngine> NetEngine::create(NetEvents *events)
{
    return std::make_unique<QtEngine>(events);
}

NetMainLoopWaits MainLoopWaits()
{
    return {};
}
