#include "tcpconnection.h"

#include <utility>

TcpConnection::TcpConnection(QObject *owner)
    : QObject(owner), m_announced(false), m_queued(false), m_endReported(false), m_readThisEvent(false),
      m_sendRefusalPending(false), m_pumping(false), m_counted(false), m_stalled(false), m_backlogged(false)
{
}

TcpConnection::~TcpConnection() = default;

int TcpConnection::socketDescriptor() const
{
    return m_link ? int(m_link->descriptor()) : -1;
}

QString TcpConnection::localAddress() const
{
    if (!m_link)
        return {};
    bool ok = false;
    const quint32 v4 = m_link->localAddress().toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : QString();
}

qint64 TcpConnection::bytesAvailable() const
{
    return m_link ? m_link->bytesAvailable() : 0;
}

qint64 TcpConnection::bytesToWrite() const
{
    return m_queuedBytes + m_held.size() + (m_link ? m_link->bytesToWrite() : 0);
}

QByteArray TcpConnection::read()
{
    m_readThisEvent = true;
    switch (m_state)
    {
    case State::Open:
    case State::PeerClosed:
        return m_link ? m_link->read() : QByteArray();
    case State::Connecting:
    case State::Lingering:
    case State::Dropped:
    case State::Gone:
        break;
    }
    return {};
}

bool TcpConnection::hand(const QByteArray &text, bool snapshot)
{
    if (!m_queue.empty() || m_link->bytesToWrite() > 0)
    {
        // The link is still busy with an earlier text: this one waits here,
        // where a newer roster can still replace it.
        if (snapshot)
            m_snapshotAt = int(m_queue.size());
        m_queue.push_back(text);
        m_queuedBytes += text.size();
        return true;
    }
    // Nothing goes to a peer that has reset; the read side delivers what it
    // sent before it went (its "bye"), then the end, in order.
    return m_link->write(text);
}

bool TcpConnection::replaceQueuedSnapshot(const QByteArray &text)
{
    if (m_snapshotAt < 0)
        return false;
    // The older roster never started to leave: the newer one takes its place.
    QByteArray &waiting = m_queue[m_snapshotAt];
    m_queuedBytes += text.size() - waiting.size();
    waiting = text;
    return true;
}

qint64 TcpConnection::unsentSnapshotBytes() const
{
    return m_snapshotAt >= 0 ? m_queue[m_snapshotAt].size() : m_held.size();
}

void TcpConnection::pump()
{
    // A write may report back at once (drained, or failed): the outer call
    // goes on.
    if (m_pumping)
        return;
    m_pumping = true;
    while (!m_queue.empty() && m_link && m_link->bytesToWrite() == 0 &&
           (m_state == State::Open || m_state == State::PeerClosed))
    {
        const QByteArray text = std::move(m_queue.front());
        m_queue.pop_front();
        m_queuedBytes -= text.size();
        m_snapshotAt = m_snapshotAt > 0 ? m_snapshotAt - 1 : -1;
        if (!m_link->write(text))
            clearQueue();
    }
    if (m_queue.isEmpty())
        m_queue = QList<QByteArray>();
    m_pumping = false;
}

void TcpConnection::handAll()
{
    m_pumping = true;
    while (!m_queue.empty() && m_link)
    {
        const QByteArray text = std::move(m_queue.front());
        m_queue.pop_front();
        if (!m_link->write(text))
            break;
    }
    clearQueue();
    m_pumping = false;
}

void TcpConnection::clearQueue()
{
    m_queue = QList<QByteArray>();
    m_queuedBytes = 0;
    m_snapshotAt = -1;
    m_held = QByteArray();
}
