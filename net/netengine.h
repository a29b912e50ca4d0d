#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <memory>

// The sockets underneath the TCP component. One engine is built in, chosen
// in CMake (QUILLET_NET_ENGINE): the Linux one, serving descriptors directly
// through one readiness set, or the portable one on QTcpSocket.

class NetLink;

// What every new link is set up with.
struct NetLinkOptions
{
    // TCP keep-alive: a peer whose host vanished (no FIN, no reset) is found
    // out after idle seconds plus count probes interval seconds apart.
    int keepAliveIdleSecs = 60;
    int keepAliveIntervalSecs = 10;
    int keepAliveCount = 6;
    // How long sent bytes may stay unacknowledged before the connection
    // fails, probes included; 0 leaves it to the system (about 15 minutes).
    int userTimeoutMs = 120000;
    // The most the kernel keeps of what it has not sent yet: it takes no more
    // from us until it is below this. So what waits for a slow reader waits
    // in our queue, where a roster can still be replaced by a newer one, and
    // not behind a kernel's worth of old rosters. 0 leaves it to the system.
    int unsentBytes = 16 * 1024;
    // Fixed kernel buffers (the system doubles them for its bookkeeping), so
    // what the kernel holds per connection has a bound. Each holds a whole
    // command (one read's worth) with room to spare, so a command still goes
    // and comes in one piece when the peer keeps up. 0 leaves them to the
    // system's autotuning.
    int sendBufferBytes = 512 * 1024;
    int receiveBufferBytes = 512 * 1024;
};

// What an engine reports about its links. It calls these from the event loop
// or from within a call on the link itself; they record and schedule, they
// never free a link.
class NetEvents
{
public:
    virtual void netConnected(NetLink *link) = 0;
    // Bytes wait to be read.
    virtual void netReadable(NetLink *link) = 0;
    // The peer closed or reset. What it sent before is still readable.
    virtual void netPeerClosed(NetLink *link) = 0;
    // Nothing waits to be sent any more: all handed to the kernel, or the
    // peer is gone and it was discarded.
    virtual void netDrained(NetLink *link) = 0;
    // Anything else that ends the link (a failed attempt included); message
    // says why.
    virtual void netFailed(NetLink *link, const QString &message) = 0;
    // Around a batch of reports taken from the system in one go: serving them
    // right after the batch is safe.
    virtual void netBatchStarted() {}
    virtual void netBatchFinished() {}

protected:
    ~NetEvents() = default;
};

// One TCP connection as an engine serves it. Deleting it closes the socket at
// once: whatever is still queued is dropped (call flush() first).
class NetLink
{
public:
    // The most one read() gives, and the most a link holds read and unread.
    static constexpr qint64 MaxRead = 262144;

    virtual ~NetLink() = default;

    // The owner's own tag for the link.
    void *context = nullptr;

    virtual QHostAddress peerAddress() const = 0;
    // The address this end is bound to; null when there is no socket.
    virtual QHostAddress localAddress() const = 0;
    // The descriptor underneath, -1 when there is none (tests, diagnostics).
    virtual qintptr descriptor() const = 0;
    // Bytes taken from the kernel that no read() has had yet.
    virtual qint64 bytesAvailable() const = 0;
    // Bytes accepted by write() that the kernel has not taken yet.
    virtual qint64 bytesToWrite() const = 0;

    // The waiting bytes, at most MaxRead; empty when none wait.
    virtual QByteArray read() = 0;
    // As read(), into `into`. What `into` held before is the link's to keep
    // for a later read to fill: a caller that reads again and again into one
    // buffer spares an allocation a read.
    virtual void readInto(QByteArray &into) { into = read(); }
    // Takes all the bytes: straight to the kernel, the rest queued and sent as
    // the socket takes it. The caller bounds the queue. False when nothing can
    // be sent any more.
    virtual bool write(const QByteArray &bytes) = 0;
    // Hands queued bytes to the kernel now, as far as it takes them; true when
    // nothing is left to send.
    virtual bool flush() = 0;
    // Closing: stop reading, go on sending; netDrained says when all is out.
    virtual void linger() = 0;
    // Drops everything queued; the close that follows resets the connection.
    virtual void cut() = 0;
};

// What an engine's listener reports, from the event loop.
class NetListenEvents
{
public:
    // A connection was taken from the kernel's queue: its descriptor is the
    // receiver's now.
    virtual void netAccepted(qintptr descriptor) = 0;
    // Accepting failed. When the system ran out of descriptors or memory
    // (outOfResources) the listener stops taking connections until
    // setAccepting(true); any other failure leaves it as it was.
    virtual void netAcceptFailed(bool outOfResources, const QString &message) = 0;

protected:
    ~NetListenEvents() = default;
};

// A listening socket as an engine serves it. Deleting it stops listening.
class NetListener
{
public:
    virtual ~NetListener() = default;
    virtual quint16 port() const = 0;
    // Stops (false) or resumes (true) taking connections: stopped, they wait
    // in the kernel's queue. Takes effect at once, within a report too.
    virtual void setAccepting(bool accepting) = 0;
};

class NetEngine
{
public:
    // The engine built in.
    static std::unique_ptr<NetEngine> create(NetEvents *events);

    virtual ~NetEngine() = default;

    // Why the engine cannot serve at all; empty when it can.
    virtual QString failure() const = 0;
    // Applied to the links adopted or connected from now on.
    void setLinkOptions(const NetLinkOptions &options) { m_options = options; }
    const NetLinkOptions &linkOptions() const { return m_options; }
    // Serves a descriptor the listener accepted. Null, with the reason, when
    // it cannot (the Linux engine then closes it; Qt offers no way to).
    virtual std::unique_ptr<NetLink> adopt(qintptr descriptor, void *context, QString *error) = 0;
    // Starts an IPv4 connection attempt, from source unless it is null. The
    // outcome comes as netConnected or netFailed. Null, with the reason, when
    // it fails at once.
    virtual std::unique_ptr<NetLink> connectTo(const QHostAddress &address, quint16 port, const QHostAddress &source,
                                               void *context, QString *error) = 0;

    // Listens on an IPv4 address with the given queue of waiting connections.
    // The address may be reused at once after a restart (connections in
    // TIME_WAIT do not block it), while a second live listener is refused.
    // Null, with the reason, on failure.
    virtual std::unique_ptr<NetListener> listen(const QHostAddress &address, quint16 port, int backlog,
                                                NetListenEvents *events, QString *error) = 0;

private:
    NetLinkOptions m_options;
};

// How the main thread's event loop has waited since the program started: in
// one wait on the engine's own readiness set, which holds the event loop's
// wake-up too (fast), or in the event loop's own wait, the engine's set one
// of the descriptors it watches (fallback). Both stay 0 where the engine does
// not offer the single wait (the portable engine, an event loop without
// glib).
struct NetMainLoopWaits
{
    quint64 fast = 0;
    quint64 fallback = 0;
};
NetMainLoopWaits MainLoopWaits();

// The process's soft limit of open descriptors (INT_MAX where none applies).
// Windows has no such limit: there the program's connection budget plus the
// reserve stands for it.
int DescriptorLimit();
#ifdef Q_OS_WIN
// The most connections a program holds on Windows, where only memory bounds
// them: kernel buffers are fixed by the link options to 1 MiB a connection
// at most, so the budget's worst case stays within 4 GiB.
constexpr int ConnectionBudget = 4096;
// Changes the budget from now on (tests lower it); connections held stay.
void SetConnectionBudget(int connections);
#endif
// Raises the process's soft limit of open descriptors to its hard limit, so a
// server holds as many connections as the system lets it.
void RaiseDescriptorLimit();
// Descriptors the network leaves to the rest of the program (the event loop,
// the toolkit, a file): the highest ones below the limit.
constexpr int NetDescriptorReserve = 64;
// A second descriptor for the same open socket, closed on exec: the socket
// stays open until both are closed. -1 when the system gives none.
qintptr DuplicateDescriptor(qintptr descriptor);
void CloseDescriptor(qintptr descriptor);
// Sets keep-alive, the user timeout and fixed buffer sizes on a TCP socket,
// as far as the system has them.
void ApplyLinkOptions(qintptr descriptor, const NetLinkOptions &options);
