#include "tcpconnection.h"

#include "deliveryqueue.h"

#include <QHostInfo>

#include <utility>

namespace
{
using State = TcpConnection::State;
constexpr int States = TcpConnection::StateCount;

// The steps of a connection's life: Moves[from][to]. A connection is made
// Connecting (an accepted one too, until its link is adopted); it is Gone
// at last, whatever way it went.
constexpr bool Moves[States][States] = {
    //              Connecting Open   PeerClosed Lingering Dropped Gone
    /* Connecting */ {false, true, false, false, false, true},
    /* Open       */ {false, false, true, true, true, true},
    /* PeerClosed */ {false, false, false, true, false, true},
    /* Lingering  */ {false, false, false, false, false, true},
    /* Dropped    */ {false, false, false, false, false, true},
    /* Gone       */ {false, false, false, false, false, false},
};

// The address as the bytes of its dotted text ("192.168.1.10"); an
// address of another family as Qt writes it.
QByteArray DottedBytes(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (!ok)
        return address.toString().toLatin1();
    char text[16];
    int n = 0;
    for (int shift = 24; shift >= 0; shift -= 8)
    {
        const unsigned octet = (v4 >> shift) & 0xFF;
        if (octet >= 100)
            text[n++] = char('0' + octet / 100);
        if (octet >= 10)
            text[n++] = char('0' + octet / 10 % 10);
        text[n++] = char('0' + octet % 10);
        if (shift > 0)
            text[n++] = '.';
    }
    return QByteArray(text, n);
}
} // namespace

TcpConnection::TcpConnection(QObject *owner)
    : QObject(owner), m_pumping(false), m_counted(false), m_stalled(false), m_backlogged(false), m_misstepTold(false)
{
}

bool TcpConnection::mayMove(State from, State to)
{
    return Moves[int(from)][int(to)];
}

const char *TcpConnection::stateName(State state)
{
    switch (state)
    {
    case State::Connecting:
        return "Connecting";
    case State::Open:
        return "Open";
    case State::PeerClosed:
        return "PeerClosed";
    case State::Lingering:
        return "Lingering";
    case State::Dropped:
        return "Dropped";
    case State::Gone:
        return "Gone";
    }
    return "?";
}

bool TcpConnection::step(State next)
{
    if (mayMove(m_state, next))
    {
        m_state = next;
        return true;
    }
    Q_ASSERT_X(false, "TcpConnection::step", "a step the state table does not have");
    if (!m_misstepTold)
    {
        m_misstepTold = true;
        qWarning("TcpConnection: no step from %s to %s; it stays %s", stateName(m_state), stateName(next),
                 stateName(m_state));
    }
    return false;
}

void TcpConnection::accepted(std::unique_ptr<NetLink> link)
{
    if (!step(State::Open))
        return;
    m_link = std::move(link);
    const QHostAddress peer = m_link->peerAddress();
    m_peerBytes = DottedBytes(peer);
    m_ipv4 = peer.toIPv4Address();
}

void TcpConnection::aimAt(const QHostAddress &address)
{
    m_peerBytes = DottedBytes(address);
}

void TcpConnection::opened()
{
    step(State::Open);
}

void TcpConnection::peerClosed()
{
    step(State::PeerClosed);
}

void TcpConnection::failed(const QString &why)
{
    if (!step(State::PeerClosed))
        return;
    m_failure = why;
    clearQueue();
}

void TcpConnection::lingering()
{
    if (step(State::Lingering))
        m_link->linger();
}

void TcpConnection::dropped(const QString &why)
{
    if (!step(State::Dropped))
        return;
    m_failure = why;
    clearQueue();
    // Cut with a reset: the kernel lets go at once of what it still holds
    // for a peer that will not read it.
    m_link->cut();
}

void TcpConnection::gone()
{
    step(State::Gone);
}

bool TcpConnection::fed(qint64 bytes, qint64 now, qint64 limit)
{
    Flood &f = flood();
    if (f.fedSince < 0 || now - f.fedSince > 1000)
    {
        f.fedSince = now;
        f.fedBytes = 0;
    }
    f.fedBytes += bytes;
    if (f.fedBytes < limit)
        return false;
    f.fedBytes = 0;
    return true;
}

bool TcpConnection::holdBackFor(TcpConnection *reader, qint64 now, qint64 episodeMs)
{
    Flood &f = flood();
    f.heldBy = reader;
    const bool newEpisode = f.slowedAt < 0 || now - f.slowedAt > episodeMs;
    f.slowedAt = now;
    return newEpisode;
}

void TcpConnection::abortLookup()
{
    if (m_lookup >= 0)
        QHostInfo::abortHostLookup(m_lookup);
    m_lookup = -1;
}

void TcpConnection::closeQuietly()
{
    abortLookup();
    if (m_link && m_state != State::Connecting)
        m_link->flush();
    m_link.reset();
    if (m_state != State::Gone)
        step(State::Gone);
}

TcpConnection::~TcpConnection()
{
    // The delivery queue holds a connection by a plain pointer while it waits
    // or is in its turn.
    if (DeliveryQueue *queue = m_marks.holder())
        queue->forget(this);
}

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

QByteArray TcpConnection::read()
{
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

void TcpConnection::queueBehind(const QByteArray &text, bool snapshot)
{
    if (snapshot)
        m_snapshotAt = int(m_queue.size());
    m_queue.push_back(text);
    m_queuedBytes += text.size();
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
