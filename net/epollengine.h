#pragma once

// The Linux engine: every connection, and the listener, is served straight
// on its descriptor through one epoll set, watched by a single notifier: one
// poll entry for the event loop however many clients there are, one read()
// per arrival into a buffer of its exact size, and one send() straight to the
// kernel per text. Where glib runs the event loop, the loop's own wait is the
// set's (glibwait.h): one epoll_wait() per wake-up. The engine owns the set
// (epollengine.cpp); each link (epolllink.cpp) and the listener
// (epolllistener.cpp) is one of the descriptors it watches.

#include "glibwait.h"
#include "netengine.h"
#include "systemerror.h"

#include <QList>
#include <QSocketNotifier>

#include <memory>
#include <vector>

#include <sys/epoll.h>

#include <cerrno>

// In English whatever the locale: the windows show it after their own English words.
inline QString SystemError(int error)
{
    return SystemErrorText(error);
}

class EpollEngine;

// Whatever the set watches: it is told what the kernel reported.
class EpollWatch
{
public:
    virtual void ready(quint32 events) = 0;

protected:
    ~EpollWatch() = default;
};

class EpollLink final : public NetLink, public EpollWatch
{
public:
    EpollLink(EpollEngine *engine, int fd, void *tag) : m_engine(engine), m_fd(fd) { context = tag; }
    ~EpollLink() override;

    QHostAddress peerAddress() const override;
    QHostAddress localAddress() const override;
    qintptr descriptor() const override { return m_fd; }
    qint64 bytesAvailable() const override { return m_in.size(); }
    qint64 bytesToWrite() const override { return m_outBytes; }
    QByteArray read() override;
    void readInto(QByteArray &into) override;
    bool write(const QByteArray &bytes) override;
    bool flush() override;
    void linger() override;
    void cut() override;

    void ready(quint32 events) override;
    // Brings the epoll set in line with what the link waits for: 0, or the
    // errno of a failure, which ends the link (reported when asked to).
    int watch(bool report = true);

    bool connecting = false;

private:
    void fillIn();
    void inputTaken();
    // Hands queued bytes to the kernel until it takes no more: 0, or the
    // errno of a failed send.
    int drainQueue();
    void writeFailed(int error);
    // Queues what a send left of a text (sent: the bytes it took, -1 when it
    // failed); false when nothing more can go out.
    bool keepUnsent(const QByteArray &bytes, qint64 sent);
    void inputEnded();

    EpollEngine *m_engine;
    int m_fd;
    QByteArray m_in;           // read from the kernel, waiting for read()
    QList<QByteArray> m_out;   // accepted by write(), waiting for the kernel; an empty one holds no memory
    qsizetype m_outHead = 0;   // bytes of m_out.front() already sent
    qint64 m_outBytes = 0;     // all bytes waiting in m_out
    quint32 m_watched = 0;     // the events the epoll set watches
    bool m_inputEnded = false; // the peer closed, or reading failed
    bool m_writeDead = false;  // nothing more can be sent
    bool m_lingering = false;
};

// The listening socket: each connection taken from the kernel's queue goes
// to the owner as a descriptor.
class EpollListener final : public NetListener, public EpollWatch
{
public:
    EpollListener(EpollEngine *engine, int fd, NetListenEvents *events) : m_engine(engine), m_fd(fd), m_events(events)
    {
    }
    ~EpollListener() override;

    quint16 port() const override;
    void setAccepting(bool accepting) override
    {
        m_accepting = accepting;
        watch();
    }
    void ready(quint32 events) override;
    bool watch();

private:
    EpollEngine *m_engine;
    int m_fd;
    NetListenEvents *m_events;
    bool m_accepting = true;
    bool m_watched = false;
};

class EpollEngine final : public NetEngine
{
public:
    explicit EpollEngine(NetEvents *events);
    ~EpollEngine() override;

    QString failure() const override { return m_failure; }

    std::unique_ptr<NetLink> adopt(qintptr descriptor, void *context, QString *error) override;
    std::unique_ptr<NetLink> connectTo(const QHostAddress &address, quint16 port, const QHostAddress &source,
                                       void *context, QString *error) override;
    std::unique_ptr<NetListener> listen(const QHostAddress &address, quint16 port, int backlog, NetListenEvents *events,
                                        QString *error) override;

    bool control(int op, int fd, quint32 events, EpollWatch *watch)
    {
        epoll_event event{};
        event.events = events;
        event.data.ptr = watch;
        if (m_epoll < 0)
        {
            errno = EBADF;
            return false;
        }
        return ::epoll_ctl(m_epoll, op, fd, &event) == 0;
    }

    // A watch going away is no longer served from reports already taken.
    void forget(const EpollWatch *watch)
    {
        for (int i = m_batch.next; i < m_batch.count; ++i)
        {
            if (m_batch.events[i].data.ptr == watch)
                m_batch.events[i].data.ptr = nullptr;
        }
    }

    NetEvents *events() const { return m_events; }
    char *scratch()
    {
        if (m_scratch.empty())
            m_scratch.resize(size_t(NetLink::MaxRead));
        return m_scratch.data();
    }
    // The bytes in a buffer of their own: a spare one when one is large
    // enough, else a new one.
    QByteArray filled(const char *bytes, qsizetype size);
    // A buffer a reader is done with, kept for a later read while few are
    // kept and it is small and nobody else holds it.
    void keepSpare(QByteArray &&bytes);

private:
    bool registerLink(EpollLink &link, QString *error);
    void poll();

    NetEvents *m_events;
    int m_epoll = -1;
    QString m_failure;
    std::unique_ptr<QSocketNotifier> m_notifier;
    GlibWait::Batch m_batch;          // reports taken from the set, served from next on
    std::unique_ptr<GlibWait> m_wait; // the event loop's wait, where it is the set's
    std::vector<char> m_scratch;      // one read's worth, shared by every link
    std::vector<QByteArray> m_spares; // buffers done with, for the next reads
};
