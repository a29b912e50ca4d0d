#include "acceptgate.h"

#include "netengine.h"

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

AcceptGate::AcceptGate(NetEngine *engine, Hooks hooks, QObject *parent)
    : QObject(parent), m_engine(engine), m_hooks(std::move(hooks))
{
    m_clock.start();
}

AcceptGate::~AcceptGate() = default;

bool AcceptGate::listen(const QHostAddress &address, quint16 port, QString *error)
{
    close();
    m_listener = m_engine->listen(address, port, ListenBacklog, this, error);
    if (!m_listener)
        return false;
    m_descriptorLimit = DescriptorLimit();
    return true;
}

void AcceptGate::close()
{
    m_listener.reset();
    m_paused = false;
    m_lastRefusal.clear();
    if (m_retry)
        m_retry->stop();
}

quint16 AcceptGate::port() const
{
    return m_listener ? m_listener->port() : 0;
}

int AcceptGate::addressCap() const
{
    const int limit = m_descriptorLimit > 0 ? m_descriptorLimit : DescriptorLimit();
    return std::max(1, (limit - Reserve) / AddressShare);
}

bool AcceptGate::inReserve(qintptr descriptor) const
{
#ifdef Q_OS_WIN
    // Socket handles are not numbered from the lowest free one: the count of
    // the program's connections, against its budget, tells instead.
    Q_UNUSED(descriptor);
    return m_open >= m_descriptorLimit - Reserve;
#else
    return descriptor >= m_descriptorLimit - Reserve;
#endif
}

void AcceptGate::netAccepted(qintptr descriptor)
{
    if (!m_hooks.accepted(descriptor))
        return;
    // The system hands out the lowest free descriptor: one this high means
    // that the reserve is all that is left. This connection is served; the
    // next ones wait in the kernel's queue until connections close.
    if (inReserve(descriptor))
        pause();
    else if (m_paused)
        announce(true);
}

bool AcceptGate::admit(quint32 address, const QByteArray &dotted)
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
        m_hooks.refused(QString::fromLatin1(dotted));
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
    if (m_paused && m_listener && (m_open == 0 || m_openAtPause - m_open >= ResumeGap))
    {
        if (m_retry)
            m_retry->stop();
        resume();
        announce(true);
    }
}

void AcceptGate::pause()
{
    if (!m_listener)
        return;
    m_listener->setAccepting(false);
    if (!m_paused)
    {
        m_openAtPause = m_open;
        announce(false);
    }
}

void AcceptGate::resume()
{
    if (!m_listener)
        return;
    m_listener->setAccepting(true);
}

void AcceptGate::netAcceptFailed(bool outOfResources, const QString &message)
{
    if (!outOfResources)
    {
        m_hooks.failed(message);
        return;
    }
    // Out of descriptors (or of kernel memory) all the same: the listener has
    // stopped. Try again after a while, quietly; the resume is announced with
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
