// Reliability of both programs over real sockets on loopback, each peer at its
// own 127.0.1.x: a client that never reads, many clients that come and go,
// peers that vanish mid-send, malformed and oversized input, a troubled
// server.txt, and the last "bye" of Stop, Exit and Disconnect. Every loop is
// bounded in count and time; every process started here is ended here.

#include "boxrecorder.h"
#include "child.h"
#include "client.h"
#include "conversationview.h"
#include "logview.h"
#include "peergroup.h"
#include "protocol.h"
#include "rawpeer.h"
#include "scriptedserver.h"
#include "server.h"
#include "tcpcomponent.h"
#include "waits.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace
{
// ---- measuring -------------------------------------------------------------

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when absent.
qint64 StatusKb(qint64 pid, const char *field)
{
    QFile f(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Bytes the allocator has handed out and not got back.
qint64 HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
}

void RaiseFileLimit()
{
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max)
    {
        l.rlim_cur = l.rlim_max;
        setrlimit(RLIMIT_NOFILE, &l);
    }
}

// ---- sockets underneath Qt -------------------------------------------------

// Bytes the kernel holds for the socket that nobody has read yet.
qint64 KernelUnread(const TcpConnection *c)
{
    int n = 0;
    if (!c || c->socketDescriptor() < 0 || ioctl(c->socketDescriptor(), FIONREAD, &n) != 0)
        return -1;
    return n;
}

// Writes the bytes straight to the socket's descriptor without turning the
// event loop, so a reader in this process cannot start before all of them
// wait in its kernel buffer. Bounded.
bool RawWrite(QTcpSocket *s, const QByteArray &bytes, int ms = 10000)
{
    const int fd = int(s->socketDescriptor());
    QElapsedTimer clock;
    clock.start();
    qsizetype done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0)
        {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (clock.elapsed() > ms)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// Waits, without turning the event loop, until the reader's kernel buffer holds
// at least the given number of unread bytes.
bool WaitKernelHolds(const TcpConnection *reader, qint64 bytes, int ms = 3000)
{
    QElapsedTimer clock;
    clock.start();
    while (KernelUnread(reader) < bytes)
    {
        if (clock.elapsed() > ms)
            return false;
        ::usleep(1000);
    }
    return true;
}

// Waits until the socket's owner has read everything that arrived: nothing in
// the kernel, nothing in the component's buffer. Only the receive handler reads, so its
// reaction (a relay, a roster) has happened by then.
bool WaitDrained(const TcpConnection *c, int ms = 10000)
{
    return WaitUntil([&] { return c->bytesAvailable() == 0 && KernelUnread(c) == 0; }, ms);
}

// The component's socket at the other end of a peer's connection.
TcpConnection *OtherEnd(TcpComponent *component, const QTcpSocket *peer)
{
    for (TcpConnection *c : component->findChildren<TcpConnection *>())
    {
        sockaddr_in remote{};
        socklen_t length = sizeof remote;
        if (c->socketDescriptor() >= 0 &&
            getpeername(c->socketDescriptor(), reinterpret_cast<sockaddr *>(&remote), &length) == 0 &&
            ntohs(remote.sin_port) == peer->localPort() &&
            QHostAddress(ntohl(remote.sin_addr.s_addr)).isEqual(peer->localAddress()))
            return c;
    }
    return nullptr;
}

// A TCP connection with a kernel window big enough that a whole oversized
// command can wait unread: the reader's buffer grows as it reads, so push some
// filler through first that matches no command.
bool WarmUp(QTcpSocket *writer, const TcpConnection *reader)
{
    const QByteArray filler(256 * 1024, 'x');
    for (int i = 0; i < 24; ++i)
    {
        writer->write(filler);
        if (!WaitUntil([&] { return writer->bytesToWrite() == 0; }, 10000))
            return false;
    }
    return WaitDrained(reader);
}

// A client that connects and then never reads again: its kernel window is
// kept tiny, so what the server sends it piles up on the server's side.
class SilentPeer
{
public:
    ~SilentPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool connectTo(const char *source, quint16 port, QByteArray *firstBytes)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &a.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return false;
        // Its first roster, then nothing more.
        char buf[256];
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return false;
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        *firstBytes = QByteArray(buf, int(n));
        return true;
    }

    // Waits until the server has cut the connection: reading what is left
    // ends in a reset or an end of stream rather than in waiting for more.
    bool waitCut(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        char buf[4096];
        while (clock.elapsed() < ms)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1)
                continue;
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
        }
        return false;
    }

private:
    int m_fd = -1;
};

// ---- two clients that keep talking -----------------------------------------

// Two connected clients exchange numbered messages, one in flight at a time
// (A's n, then B's n, then A's n+1...), so the server never reads two of them
// in one go. Each side scans its byte stream for the other's messages, which no
// roster can be mistaken for ('#' is in none), and keeps only what it has not
// scanned yet.
class Exchange : public QObject
{
public:
    Exchange(RawPeer *a, RawPeer *b) : m_side{{a, {}, {}, {}}, {b, {}, {}, {}}}
    {
        for (int i = 0; i < 2; ++i)
        {
            Side &me = m_side[i];
            const Side &other = m_side[1 - i];
            me.token = "msg " + other.peer->sourceAddress().toLatin1() + " #";
            connect(me.peer->socket(), &QTcpSocket::readyRead, this, [this, i] { scan(i); });
        }
    }

    void start()
    {
        m_running = true;
        sendFrom(0, 1);
    }
    void stop() { m_running = false; }
    // Waits until the last message sent has arrived.
    bool waitSettled(int ms = 10000)
    {
        return WaitUntil([this] { return m_side[1].got.size() == m_sent[0] && m_side[0].got.size() == m_sent[1]; }, ms);
    }
    int exchanged() const { return m_sent[0] + m_sent[1]; }
    // Each side got 1..n of the other's messages, each once and in order.
    QString fault() const
    {
        for (int i = 0; i < 2; ++i)
        {
            const QList<int> &got = m_side[1 - i].got;
            for (int k = 0; k < got.size(); ++k)
                if (got[k] != k + 1)
                    return QStringLiteral("%1's message %2 came as number %3 of %4")
                        .arg(m_side[i].peer->sourceAddress())
                        .arg(got[k])
                        .arg(k + 1)
                        .arg(got.size());
            if (got.size() != m_sent[i])
                return QStringLiteral("%1 sent %2, %3 arrived")
                    .arg(m_side[i].peer->sourceAddress())
                    .arg(m_sent[i])
                    .arg(got.size());
        }
        return {};
    }

private:
    struct Side
    {
        RawPeer *peer;
        QByteArray token; // "msg <other's address> #"
        QByteArray pending;
        QList<int> got;
    };
    static constexpr int Digits = 8;

    void sendFrom(int i, int number)
    {
        const QByteArray to = m_side[1 - i].peer->sourceAddress().toLatin1();
        m_side[i].peer->socket()->write(
            MsgCommand(to, '#' + QByteArray::number(number).rightJustified(Digits, '0') + '.'));
        m_sent[i] = number;
    }

    void scan(int i)
    {
        Side &me = m_side[i];
        me.pending += me.peer->takeReceived();
        const qsizetype whole = me.token.size() + Digits + 1;
        qsizetype from = 0;
        for (;;)
        {
            const qsizetype at = me.pending.indexOf(me.token, from);
            if (at < 0)
            {
                // A token may have begun in the last few bytes.
                from = qMax(from, me.pending.size() - me.token.size() + 1);
                break;
            }
            if (me.pending.size() - at < whole)
            {
                from = at;
                break;
            }
            const int number = me.pending.mid(at + me.token.size(), Digits).toInt();
            me.got.append(number);
            from = at + whole;
            // i received the other's message: i answers with the same number,
            // or A goes on with the next one.
            if (m_running)
                sendFrom(i, i == 1 ? number : number + 1);
        }
        me.pending.remove(0, qMax<qsizetype>(0, from));
    }

    Side m_side[2];
    int m_sent[2] = {0, 0};
    bool m_running = false;
};

// ---- processes -------------------------------------------------------------

#ifdef QUILLET_DRIVER
// The real server window in a process of its own (so its memory and its
// descriptors are its own), listening on port, its log echoed to stdout.
// With descriptorLimit, the driver runs under that limit, soft and hard.
bool StartDriver(Child &driver, const QString &dir, quint16 port, int descriptorLimit = 0,
                 const QStringList &options = {})
{
    if (descriptorLimit > 0)
        driver.setChildSetup(
            [descriptorLimit]
            {
                const rlimit low{rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
                ::setrlimit(RLIMIT_NOFILE, &low);
            });
    driver.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    driver.setProcessEnvironment(env);
    driver.start(QStringLiteral(QUILLET_DRIVER), QStringList{QString::number(port), QStringLiteral("--log")} + options);
    return driver.waitForLine("ready", 20000);
}
#endif

// The server's log as the driver echoes it, every line kept (without its
// "log: "), so a test can count lines of one kind. Its waits turn the event loop.
class DriverLog
{
public:
    explicit DriverLog(Child &driver) : m_driver(driver) {}

    void pump()
    {
        m_pending += m_driver.readAllStandardOutput();
        qsizetype start = 0;
        for (qsizetype end; (end = m_pending.indexOf('\n', start)) >= 0; start = end + 1)
        {
            const QByteArray line = m_pending.mid(start, end - start);
            if (line.startsWith("log: "))
            {
                m_lines.append(line.mid(5));
                m_clock.start();
            }
            else if (line.startsWith("queued peak="))
                m_queuedPeak = std::max(m_queuedPeak, line.mid(12).toLongLong());
        }
        m_pending.remove(0, start);
    }
    // The most the server counted in all its queues together, as it reports it.
    qint64 queuedPeak()
    {
        pump();
        return m_queuedPeak;
    }
    int count(const QByteArray &line)
    {
        pump();
        return int(m_lines.count(line));
    }
    QByteArrayList linesContaining(const QByteArray &part)
    {
        pump();
        QByteArrayList out;
        std::copy_if(m_lines.begin(), m_lines.end(), std::back_inserter(out),
                     [&](const QByteArray &l) { return l.contains(part); });
        return out;
    }
    int countContaining(const QByteArray &part)
    {
        pump();
        return int(
            std::count_if(m_lines.begin(), m_lines.end(), [&](const QByteArray &l) { return l.contains(part); }));
    }
    // Waits until no line has come for quietMs; false if lines still come after ms.
    bool waitQuiet(int quietMs, int ms)
    {
        m_clock.start();
        return WaitUntil(
            [&]
            {
                pump();
                return m_clock.elapsed() >= quietMs;
            },
            ms, 20);
    }

private:
    Child &m_driver;
    QByteArray m_pending;
    QByteArrayList m_lines;
    QElapsedTimer m_clock; // since the last line
    qint64 m_queuedPeak = 0;
};

// The numbers of a peer's summary line ("result readers=100 dropped=0 ...").
QHash<QByteArray, double> Fields(const QByteArray &line)
{
    QHash<QByteArray, double> out;
    for (const QByteArray &word : line.simplified().split(' '))
    {
        const qsizetype eq = word.indexOf('=');
        if (eq > 0)
            out.insert(word.left(eq), word.mid(eq + 1).toDouble());
    }
    return out;
}

// The i-th address of quilletpeer's rows that start at 127.0.1.1: the last
// number runs from 1 to 250, then the third one steps.
QByteArray NthAddress(int i)
{
    return "127.0." + QByteArray::number(1 + i / 250) + '.' + QByteArray::number(1 + i % 250);
}

// CPU time a process has used, in clock ticks (user and system).
qint64 CpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command name, which ends with the last ')'.
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// A process's soft limit of open descriptors; -1 when unknown.
qint64 DescriptorLimitOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Max open files"))
            return line.mid(14).simplified().split(' ').value(0).toLongLong();
    return -1;
}

QStringList Lines(const ConversationView *view)
{
    return view->lines();
}

QStringList Rows(const QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

template <class T> T *Find(QObject *w, const char *name)
{
    return w->findChild<T *>(QLatin1String(name));
}

// Bytes that spell no command and no line break: 'a' to 'z' over and over.
QByteArray Filler(qsizetype n, int seed = 0)
{
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char('a' + (i + seed) % 26);
    return out;
}

constexpr char ServerBox[] = "QuilletServer returned the error message: ";
} // namespace

class tst_reliability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stuckReaderIsDroppedAndServerBounded();
    void descriptorFloodIsSurvived();
    void churnDoesNotStarveSlowReaders();
    void flooderIsSlowedNotItsReaders();
    void queuesStayWithinOneBudget();
    void amplifyingAddressGetsItsShare();
    void crowdingAddressCannotShutOthersOut();
    void arrivalsBurstAllGetIn();
    void logFloodStaysSmall_data();
    void logFloodStaysSmall();
    void churn();
    void vanishingPeer_data();
    void vanishingPeer();
    void malformedAtServer_data();
    void malformedAtServer();
    void malformedAtClient_data();
    void malformedAtClient();
    void serverFileTrouble_data();
    void serverFileTrouble();
    void lastByeDelivered_data();
    void lastByeDelivered();

private:
    bool startServer();
    void lastByeOfStop(int rounds, int &lost);
    void lastByeOfExit(int rounds, int &lost);
    void lastByeOfDisconnect(int rounds, int &lost);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_oldDir;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TfQuilletServer> m_server;
    PeerGroup m_peers;
    quint16 m_port = 0;
};

void tst_reliability::initTestCase()
{
    RaiseFileLimit();
}

void tst_reliability::init()
{
    m_oldDir = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    m_boxes = std::make_unique<BoxRecorder>();
}

void tst_reliability::cleanup()
{
    m_peers.clear();
    m_server.reset();
    m_boxes.reset();
    QDir::setCurrent(m_oldDir);
    m_dir.reset();
}

// The server window in this process, listening on a free port.
bool tst_reliability::startServer()
{
    m_server = std::make_unique<TfQuilletServer>();
    m_server->show();
    // The first activation fills the edits from server.txt: type after it.
    if (!QTest::qWaitForWindowActive(m_server.get()))
        return false;
    m_port = FreePort();
    m_server->edServerIP->setText(QStringLiteral("127.0.0.1"));
    m_server->edServerPort->setText(QString::number(m_port));
    QTest::mouseClick(m_server->btStart, Qt::LeftButton);
    return m_server->ltcpServer->isListening();
}

// ---- a client that never reads ---------------------------------------------

void tst_reliability::stuckReaderIsDroppedAndServerBounded()
{
#ifndef QUILLET_DRIVER
    QSKIP("quilletdriver is not built");
#else
    constexpr int Messages = 1000;
    // Each command arrives whole, as one loopback segment, from the first: a
    // fresh connection's segments are at most half the first window the
    // receiver offered (32741 bytes here), and a 48 KiB text went as two, of
    // which the server could read the first alone now and then.
    constexpr qsizetype BodySize = 30 * 1024;
    constexpr qint64 BoundKb = 16 * 1024;

    // The real server window in a process of its own, so its memory is its own.
    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port), driver.readAllStandardError().constData());

    SilentPeer silent;
    QByteArray first;
    QVERIFY(silent.connectTo("127.0.1.40", port, &first));
    QCOMPARE(first, QByteArray("list 127.0.1.40"));
    RawPeer a(QStringLiteral("127.0.1.41"));
    QVERIFY(a.connectTo(port));
    QVERIFY(a.waitForReceived("list 127.0.1.41 127.0.1.40"));
    RawPeer b(QStringLiteral("127.0.1.42"));
    QVERIFY(b.connectTo(port));
    const QByteArray roster("list 127.0.1.42 127.0.1.41 127.0.1.40");
    QVERIFY(b.waitForReceived(roster));
    QVERIFY(a.waitFor([&](const QByteArray &got) { return got.endsWith(roster); }));
    a.takeReceived();
    b.takeReceived();

    const qint64 pid = driver.processId();
    const qint64 rssBefore = StatusKb(pid, "VmRSS");
    QVERIFY(rssBefore > 0);

    // Distinct messages to all, one at a time: the silent client is sent each
    // of them too, far more than any buffer should keep. Once it is dropped,
    // the others get the new roster once, between two messages.
    const QByteArray rosterAfter("list 127.0.1.42 127.0.1.41");
    int rosters[2] = {0, 0};
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < Messages; ++i)
    {
        const QByteArray body = '#' + QByteArray::number(i).rightJustified(8, '0') + ':' + Filler(BodySize, i);
        QVERIFY(a.send(MsgCommand("all", body)));
        const QByteArray relayed = MsgCommand("127.0.1.41", body);
        for (int k = 0; k < 2; ++k)
        {
            RawPeer *p = k == 0 ? &a : &b;
            QVERIFY2(p->waitFor([&](const QByteArray &got) { return got.contains(relayed); }, 10000),
                     qPrintable(QStringLiteral("message %1 did not reach %2").arg(i).arg(p->sourceAddress())));
            QByteArray got = p->takeReceived();
            if (got.startsWith(rosterAfter) || got.endsWith(rosterAfter))
            {
                ++rosters[k];
                got = got.startsWith(rosterAfter) ? got.mid(rosterAfter.size()) : got.chopped(rosterAfter.size());
            }
            QVERIFY2(got == relayed,
                     qPrintable(QStringLiteral("message %1 reached %2 changed").arg(i).arg(p->sourceAddress())));
        }
    }
    const qint64 ms = clock.elapsed();
    const qint64 rssAfter = StatusKb(pid, "VmRSS");
    const qint64 hwmAfter = StatusKb(pid, "VmHWM");

    // The silent client alone was dropped, once, and said so in the log; no box.
    QVERIFY(driver.waitForLine("log: Quillet client with IP=127.0.1.40 dropped: it is not reading", 5000));
    QVERIFY(silent.waitCut(10000));
    QCOMPARE(rosters[0], 1);
    QCOMPARE(rosters[1], 1);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
    qInfo("stuck reader: %d messages of %lld bytes to all in %lld ms; server RSS %lld kB before, %lld kB after, "
          "peak %lld kB (bound: before + %lld kB)",
          Messages, qint64(BodySize), ms, rssBefore, rssAfter, hwmAfter, BoundKb);
    QVERIFY2(hwmAfter <= rssBefore + BoundKb, "the server kept what the silent client did not read");
    QCOMPARE(driver.state(), QProcess::Running);
#endif
}

// ---- more connections than descriptors -------------------------------------

void tst_reliability::descriptorFloodIsSurvived()
{
#ifndef QUILLET_DRIVER
    QSKIP("quilletdriver is not built");
#else
    constexpr int Limit = 128; // the server's descriptors, soft and hard
    constexpr int Flood = 240; // connections, more than it can hold
    // Each flooding address stays below its share, so what stops the flood
    // is the descriptor reserve rather than the per-address cap.
    constexpr int PerAddress = std::max(1, (Limit - TcpComponent::DescriptorReserve) / TcpComponent::AddressShare) - 1;
    static_assert(PerAddress >= 1 && Flood / PerAddress < 100, "the flood needs more addresses than it has");

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port, Limit), driver.readAllStandardError().constData());
    const qint64 pid = driver.processId();
    QCOMPARE(DescriptorLimitOf(pid), qint64(Limit));

    RawPeer a(QStringLiteral("127.0.1.51"));
    QVERIFY(a.connectTo(port));
    QVERIFY(a.waitForReceived("list 127.0.1.51"));

    // Connections that keep coming: the server takes what it can hold and
    // leaves the rest waiting, then stops taking them. Each says something at
    // once, so a handshake the full queue let pass only halfway is completed.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < Flood; ++i)
    {
        flood.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *s = flood.back().get();
        connect(s, &QTcpSocket::connected, s, [s] { s->write("x"); });
        QVERIFY(s->bind(QHostAddress(QStringLiteral("127.0.1.%1").arg(100 + i / PerAddress)), 0));
        s->connectToHost(QHostAddress::LocalHost, port);
    }
    QVERIFY2(driver.waitForLine("log: Quillet Server paused accepting new clients", 30000),
             driver.readAllStandardError().constData());
    QCOMPARE(driver.state(), QProcess::Running);

    // Waiting costs it nothing: no busy loop while the flood stays.
    QTest::qWait(300);
    const qint64 ticksBefore = CpuTicks(pid);
    QTest::qWait(2000);
    const qint64 ticks = CpuTicks(pid) - ticksBefore;
    qInfo("descriptor flood: %lld CPU ticks of %ld per second used in 2 s while waiting", ticks, sysconf(_SC_CLK_TCK));
    QVERIFY2(ticks * 10 <= 2 * sysconf(_SC_CLK_TCK), "the server is busy while it cannot accept");

    // The connected client is still served.
    QVERIFY(a.send("msg 127.0.1.51 still served"));
    // Rosters held back for their pace may come after a message: look for it anywhere.
    QVERIFY(a.waitFor([](const QByteArray &got) { return got.contains("msg 127.0.1.51 still served"); }));

    // Once the flood is gone, a newcomer is served again.
    flood.clear();
    QVERIFY2(driver.waitForLine("log: Quillet Server accepts new clients again", 30000),
             driver.readAllStandardError().constData());
    RawPeer late(QStringLiteral("127.0.1.52"));
    QVERIFY(late.connectTo(port, QHostAddress::LocalHost, 10000));
    // Flood connections reset while they waited to be accepted may be listed
    // until the server has read their end.
    QVERIFY2(late.waitFor([](const QByteArray &got)
                          { return got.startsWith("list 127.0.1.52 ") && got.contains(" 127.0.1.51"); },
                          10000),
             late.received().left(300).constData());
    qInfo("descriptor flood: the newcomer's first bytes: %s", late.received().left(300).constData());
    QVERIFY(late.send("msg 127.0.1.51 hello"));
    QVERIFY(a.waitFor([](const QByteArray &got) { return got.contains("msg 127.0.1.52 hello"); }));
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// ---- one address against the others ----------------------------------------

// Slow readers (64 KiB/s each, as over a poor wireless link) while one
// address comes and goes as fast as the server lets it, every arrival and
// every "bye" a new roster for all: none of them may be dropped for falling
// behind, each must end up holding the current roster, and two of them still
// talk.
void tst_reliability::churnDoesNotStarveSlowReaders()
{
#if !defined(QUILLET_DRIVER) || !defined(QUILLETPEER)
    QSKIP("quilletdriver or quilletpeer is not built");
#else
    constexpr int Readers = 100;
    constexpr int Rate = 64 * 1024;
    constexpr int ChurnSecs = 10;
    constexpr int Parallel = 8; // connections of the churning address in flight

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port), driver.readAllStandardError().constData());
    DriverLog log(driver);

    Child readers;
    readers.start(QStringLiteral(QUILLETPEER),
                  {QStringLiteral("slow"), QString::number(port), QString::fromLatin1(NthAddress(0)),
                   QString::number(Readers), QString::number(Rate)});
    QVERIFY2(readers.waitForLine("ready", 60000), readers.readAllStandardError().constData());
    readers.write("go\n");

    Child churner;
    churner.start(QStringLiteral(QUILLETPEER),
                  {QStringLiteral("rejoin"), QString::number(port), QStringLiteral("127.0.1.200"),
                   QString::number(ChurnSecs), QString::number(Parallel)});
    QByteArray churned;
    QVERIFY2(churner.waitForLine("rejoin", (ChurnSecs + 30) * 1000, &churned),
             churner.readAllStandardError().constData());
    QVERIFY2(Fields(churned).value("joined") > 0, churned.constData());

    // No reader fell so far behind that the server let it go.
    QVERIFY(log.waitQuiet(500, 30000));
    QCOMPARE(log.countContaining(" dropped: "), 0);

    // Once the churn has settled, a newcomer's roster is the current one: the
    // readers, newest first, and nobody stale.
    RawPeer probe(QStringLiteral("127.0.1.201"));
    QVERIFY(probe.connectTo(port, QHostAddress::LocalHost, 10000));
    QByteArray roster("list 127.0.1.201");
    for (int i = Readers - 1; i >= 0; --i)
        roster += ' ' + NthAddress(i);
    QVERIFY2(probe.waitForReceived(roster, 10000), probe.received().left(200).constData());

    readers.write("end " + roster + '\n');
    QByteArray result;
    // A check's message is read even when it passes: read the names once, at the end.
    const bool reported = readers.waitForLine("result", 90000, &result) && readers.waitStopped(10000);
    const QByteArray readerErrors = readers.readAllStandardError();
    QVERIFY2(reported, readerErrors.constData());
    qInfo("%d slow readers at %d B/s, one address churning for %d s: %s; %s", Readers, Rate, ChurnSecs,
          churned.constData(), result.constData());
    const QHash<QByteArray, double> f = Fields(result);
    QVERIFY2(f.value("dropped", -1) == 0, readerErrors.constData());
    QVERIFY2(f.value("current") == Readers, readerErrors.constData());
    QVERIFY(f.value("sent") >= 2);
    QCOMPARE(f.value("got"), f.value("sent"));
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// A peer sends "msg all" as fast as the server takes it, reading all it gets
// back, while two readers take 1 MiB a second each, as over a slow Wi-Fi link.
// The flooder waits for them: neither reader is dropped, the flooder is not
// dropped either, their messages to each other arrive, and the log says once
// an episode that the flooder was slowed.
void tst_reliability::flooderIsSlowedNotItsReaders()
{
#if !defined(QUILLET_DRIVER) || !defined(QUILLETPEER)
    QSKIP("quilletdriver or quilletpeer is not built");
#else
    constexpr int Rate = 1024 * 1024;
    constexpr int FloodSecs = 6;
    constexpr int Body = 60 * 1024;
    const QByteArray flooder("127.0.1.90");

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port), driver.readAllStandardError().constData());
    DriverLog log(driver);

    Child readers;
    readers.start(QStringLiteral(QUILLETPEER), {QStringLiteral("slow"), QString::number(port),
                                                QString::fromLatin1(NthAddress(0)), "2", QString::number(Rate)});
    QVERIFY2(readers.waitForLine("ready", 30000), readers.readAllStandardError().constData());
    readers.write("go\n");

    Child flood;
    flood.start(QStringLiteral(QUILLETPEER),
                {QStringLiteral("flood"), QString::number(port), QString::fromLatin1(flooder), QStringLiteral("all"),
                 QString::number(Body), QStringLiteral("siege"), QString::number(FloodSecs)});
    QByteArray flooded;
    QVERIFY2(flood.waitForLine("siege", (FloodSecs + 30) * 1000, &flooded), flood.readAllStandardError().constData());
    QVERIFY(flood.waitStopped(10000));

    // The flooder has gone without "bye": the roster is the readers again.
    const QByteArray roster = "list " + NthAddress(1) + ' ' + NthAddress(0);
    QVERIFY(log.waitQuiet(500, 30000));
    readers.write("end " + roster + '\n');
    QByteArray result;
    const bool reported = readers.waitForLine("result", 90000, &result) && readers.waitStopped(10000);
    const QByteArray readerErrors = readers.readAllStandardError();
    QVERIFY2(reported, readerErrors.constData());
    qInfo("2 readers at %d B/s under a flood of %d-byte \"msg all\" for %d s: %s; %s", Rate, Body, FloodSecs,
          flooded.constData(), result.constData());

    const QHash<QByteArray, double> f = Fields(result);
    QVERIFY2(f.value("dropped", -1) == 0, readerErrors.constData());
    QVERIFY(f.value("sent") >= 2 * (FloodSecs - 1));
    QCOMPARE(f.value("got"), f.value("sent"));
    // Queued behind at most a reader's hold mark and the kernel's buffers: a
    // couple of seconds at its rate, with room for a loaded machine.
    QVERIFY2(f.value("max_ms") < 10000, result.constData());
    // The flooder was held back, not cut, and it got far more through than
    // the readers read.
    const QHash<QByteArray, double> g = Fields(flooded);
    QCOMPARE(g.value("cut", -1), 0.0);
    QCOMPARE(log.countContaining(" dropped: "), 0);
    const int slowed = log.countContaining("Quillet client with IP=" + flooder + " slowed: IP=");
    QVERIFY2(slowed >= 1 && slowed <= FloodSecs, qPrintable(QString::number(slowed)));
    QCOMPARE(log.countContaining(" slowed: "), slowed);
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// Many addresses that never read, each sent "msg all" without end by a
// flooder that reads all it gets: each would hold its 1 MiB, far more than
// the server's budget for all its queues, set small here. The queues never
// hold more than the budget, those holding the most are dropped with a line
// that says why, and a pair that comes later relays at once.
void tst_reliability::queuesStayWithinOneBudget()
{
#if !defined(QUILLET_DRIVER) || !defined(QUILLETPEER)
    QSKIP("quilletdriver or quilletpeer is not built");
#else
    constexpr qint64 Budget = 2 * 1024 * 1024;
    constexpr int Silent = 12;
    constexpr int FloodSecs = 4;
    const QByteArray flooder("127.0.1.90");

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port, 0, {QStringLiteral("--budget"), QString::number(Budget)}),
             driver.readAllStandardError().constData());
    DriverLog log(driver);

    // Readers at a rate of 0 read nothing once they have their first roster.
    Child silent;
    silent.start(QStringLiteral(QUILLETPEER), {QStringLiteral("slow"), QString::number(port),
                                               QStringLiteral("127.0.1.101"), QString::number(Silent), "0"});
    QVERIFY2(silent.waitForLine("ready", 30000), silent.readAllStandardError().constData());
    silent.write("go\n");

    Child flood;
    flood.start(QStringLiteral(QUILLETPEER),
                {QStringLiteral("flood"), QString::number(port), QString::fromLatin1(flooder), QStringLiteral("all"),
                 QString::number(60 * 1024), QStringLiteral("siege"), QString::number(FloodSecs)});
    QByteArray flooded;
    QVERIFY2(flood.waitForLine("siege", (FloodSecs + 30) * 1000, &flooded), flood.readAllStandardError().constData());
    QVERIFY(flood.waitStopped(10000));

    RawPeer a(QStringLiteral("127.0.1.201"));
    RawPeer b(QStringLiteral("127.0.1.202"));
    QVERIFY(a.connectTo(port, QHostAddress::LocalHost, 10000));
    QVERIFY(b.connectTo(port, QHostAddress::LocalHost, 10000));
    QVERIFY(a.waitFor([](const QByteArray &got) { return got.contains("127.0.1.202"); }, 10000));
    QVERIFY(a.send("msg 127.0.1.202 still here"));
    QVERIFY2(b.waitFor([](const QByteArray &got) { return got.contains("msg 127.0.1.201 still here"); }, 10000),
             b.received().right(200).constData());

    silent.write("end list\n");
    QByteArray result;
    QVERIFY2(silent.waitForLine("result", 90000, &result) && silent.waitStopped(10000),
             silent.readAllStandardError().constData());
    QVERIFY(log.waitQuiet(300, 30000));
    const qint64 peak = log.queuedPeak();
    const int shed =
        log.countContaining(" dropped: the server's queues hold 2048 KiB, their bound, and it has the most");
    qInfo("%d silent readers, %lld bytes of budget: %s; %s; queued peak %lld bytes, %d dropped for the budget", Silent,
          Budget, flooded.constData(), result.constData(), peak, shed);
    QVERIFY2(peak <= Budget, qPrintable(QString::number(peak)));
    // The flood did fill the queues up to the budget.
    QVERIFY2(peak > Budget / 2, qPrintable(QString::number(peak)));
    QVERIFY(shed >= 1);
    QVERIFY(Fields(result).value("dropped") >= shed);
    QVERIFY2(Fields(flooded).value("cut", -1) == 0, qPrintable(log.linesContaining("IP=" + flooder + ' ').join('\n')));
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// One address holds many connections, each sending a short "msg" to that
// same address again and again, so every one goes to all of them and comes
// back as a relay of up to a whole read. A pair at other addresses still gets
// its messages through at once: the relay serves addresses in turn, by what
// their turns cost, and reads the sockets again between short batches.
void tst_reliability::amplifyingAddressGetsItsShare()
{
#if !defined(QUILLET_DRIVER) || !defined(QUILLETPEER)
    QSKIP("quilletdriver or quilletpeer is not built");
#else
    constexpr int Crowd = 600;
    constexpr int Secs = 8;

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port), driver.readAllStandardError().constData());
    DriverLog log(driver);

    // Two readers that read all they get, timing the messages they send
    // each other once a second.
    Child pair;
    pair.start(QStringLiteral(QUILLETPEER),
               {QStringLiteral("slow"), QString::number(port), QString::fromLatin1(NthAddress(0)), "2", "1000000000"});
    QVERIFY2(pair.waitForLine("ready", 30000), pair.readAllStandardError().constData());

    Child crowd;
    crowd.start(QStringLiteral(QUILLETPEER),
                {QStringLiteral("amplify"), QString::number(port), QStringLiteral("127.0.1.70"), QString::number(Crowd),
                 QString::number(Secs)});
    // Its connections are all in once the log names the last of them.
    QVERIFY(WaitUntil([&] { return log.count("Quillet client with IP=127.0.1.70 connected") == Crowd; }, 60000, 20));
    pair.write("go\n");
    QByteArray amplified;
    QVERIFY2(crowd.waitForLine("amplify", (Secs + 60) * 1000, &amplified), crowd.readAllStandardError().constData());
    QVERIFY(crowd.waitStopped(10000));

    QVERIFY(log.waitQuiet(500, 30000));
    pair.write("end list " + NthAddress(1) + ' ' + NthAddress(0) + '\n');
    QByteArray result;
    const bool reported = pair.waitForLine("result", 90000, &result) && pair.waitStopped(10000);
    const QByteArray pairErrors = pair.readAllStandardError();
    QVERIFY2(reported, pairErrors.constData());
    qInfo("%d connections of one address amplifying for %d s: %s; the pair: %s", Crowd, Secs, amplified.constData(),
          result.constData());
    const QHash<QByteArray, double> f = Fields(result);
    QCOMPARE(f.value("dropped", -1), 0.0);
    QCOMPARE(Fields(amplified).value("cut", -1), 0.0);
    QVERIFY(f.value("sent") >= 2 * (Secs - 2));
    QCOMPARE(f.value("got"), f.value("sent"));
    // Served in turn, a message waits for the turn that runs, a few
    // milliseconds; served in arrival order, for seconds behind the crowd.
    QVERIFY2(f.value("max_ms") < 1000, result.constData());
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// One address opens all the connections it can and opens each refused one
// again at once. It gets its share and no more; another address still gets
// in, as do a few clients sharing one host; the log says it once per burst.
void tst_reliability::crowdingAddressCannotShutOthersOut()
{
#if !defined(QUILLET_DRIVER) || !defined(QUILLETPEER)
    QSKIP("quilletdriver or quilletpeer is not built");
#else
    constexpr int Limit = 128; // the server's descriptors, soft and hard
    constexpr int Crowd = 200; // connections the crowding address keeps open
    constexpr int CrowdSecs = 2;
    const QByteArray crowdAddress("127.0.1.70");
    const QByteArray host("127.0.1.72");

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port, Limit), driver.readAllStandardError().constData());
    QCOMPARE(DescriptorLimitOf(driver.processId()), qint64(Limit));
    const int cap = std::max(1, (Limit - TcpComponent::DescriptorReserve) / TcpComponent::AddressShare);
    DriverLog log(driver);

    Child crowd;
    crowd.start(QStringLiteral(QUILLETPEER),
                {QStringLiteral("crowd"), QString::number(port), QString::fromLatin1(crowdAddress),
                 QString::number(Crowd), QString::number(CrowdSecs)});
    QByteArray crowded;
    QVERIFY2(crowd.waitForLine("crowd", (CrowdSecs + 30) * 1000, &crowded), crowd.readAllStandardError().constData());
    qInfo("an address opening %d connections under a limit of %d descriptors (its share: %d): %s", Crowd, Limit, cap,
          crowded.constData());
    QVERIFY2(Fields(crowded).value("refused") > 0, crowded.constData());

    // Another address gets in at once, and the roster holds the crowd's share.
    RawPeer other(QStringLiteral("127.0.1.71"));
    QVERIFY(other.connectTo(port, QHostAddress::LocalHost, 10000));
    QByteArray roster("list 127.0.1.71");
    for (int i = 0; i < cap; ++i)
        roster += ' ' + crowdAddress;
    QVERIFY2(other.waitForReceived(roster, 10000), other.received().left(200).constData());

    // Clients sharing a host, below the cap, are all served.
    std::vector<std::unique_ptr<RawPeer>> shared;
    for (int i = 0; i < 3; ++i)
    {
        shared.push_back(std::make_unique<RawPeer>(QString::fromLatin1(host)));
        QVERIFY(shared.back()->connectTo(port, QHostAddress::LocalHost, 10000));
        QVERIFY(shared.back()->waitFor([&](const QByteArray &got) { return got.startsWith("list " + host); }, 10000));
    }
    // A roster held back for its pace may still come after the message.
    QVERIFY(shared.front()->send("msg " + host + " all of us"));
    for (const auto &peer : shared)
        QVERIFY2(peer->waitFor([&](const QByteArray &got) { return got.contains("msg " + host + " all of us"); }),
                 peer->received().right(120).constData());

    // A refused connection leaves no arrival in the log, and the burst one line.
    QVERIFY(log.waitQuiet(TcpComponent::RefusalBurstMs + 200, 30000));
    QCOMPARE(log.count("Quillet client with IP=" + crowdAddress + " connected"), cap);
    QCOMPARE(log.count("Quillet client with IP=" + crowdAddress + " refused: too many connections from that address"),
             1);
    QCOMPARE(log.countContaining(" refused: "), 1);

    crowd.write("end\n");
    QVERIFY(crowd.waitStopped(10000));
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// Clients from as many addresses connect at the same moment: every one of
// them gets in and ends up holding the roster that names them all.
void tst_reliability::arrivalsBurstAllGetIn()
{
#if !defined(QUILLET_DRIVER) || !defined(QUILLETPEER)
    QSKIP("quilletdriver or quilletpeer is not built");
#else
    constexpr int Arrivals = 300;
    constexpr int BoundSecs = 20;

    QTemporaryDir runDir;
    Child driver;
    const quint16 port = FreePort();
    QVERIFY2(StartDriver(driver, runDir.path(), port), driver.readAllStandardError().constData());
    DriverLog log(driver);

    Child burst;
    burst.start(QStringLiteral(QUILLETPEER),
                {QStringLiteral("arrivals"), QString::number(port), QString::fromLatin1(NthAddress(0)),
                 QString::number(Arrivals), QString::number(BoundSecs)});
    QByteArray result;
    const bool reported = burst.waitForLine("arrivals", (BoundSecs + 30) * 1000, &result) && burst.waitStopped(10000);
    const QByteArray burstErrors = burst.readAllStandardError();
    QVERIFY2(reported, burstErrors.constData());
    qInfo("%d arrivals at once: %s", Arrivals, result.constData());
    const QHash<QByteArray, double> f = Fields(result);
    QVERIFY2(f.value("held") == Arrivals, burstErrors.constData());
    QCOMPARE(f.value("refused", -1), 0.0);
    QVERIFY(log.waitQuiet(500, 30000));
    QCOMPARE(log.countContaining(" connected"), Arrivals);
    QCOMPARE(driver.state(), QProcess::Running);
    const QByteArray errors = driver.readAllStandardError();
    QVERIFY2(!errors.contains("box: "), errors.constData());
#endif
}

// ---- a peer that floods the log --------------------------------------------

void tst_reliability::logFloodStaysSmall_data()
{
    QTest::addColumn<char>("fill");
    QTest::newRow("target of line breaks") << '\n';
    QTest::newRow("target of letters") << 'a';
}

void tst_reliability::logFloodStaysSmall()
{
    QFETCH(char, fill);
    constexpr int Commands = 100;
    QVERIFY(startServer());
    JOIN(m_peers, m_port, a, "127.0.1.31");
    TcpConnection *reader = OtherEnd(m_server->ltcpServer, a->socket());
    QVERIFY(reader);
    QVERIFY(WarmUp(a->socket(), reader));
    const int linesBefore = m_server->edServerLog->lineCount();
    const qsizetype bytesBefore = m_server->edServerLog->toPlainText().toUtf8().size();

    // Each a whole read: "msg ", a target that fills it, " x".
    const QByteArray command = "msg " + QByteArray(TcpComponent::MaxRead - 6, fill) + " x";
    for (int i = 0; i < Commands; ++i)
    {
        QVERIFY(RawWrite(a->socket(), command));
        // Whole in the kernel before the server may read it: one read takes it all,
        // even on a loaded machine where loopback delivers it in pieces.
        QVERIFY2(WaitKernelHolds(reader, command.size()), "the command does not wait whole for the server");
        QVERIFY(WaitDrained(reader));
    }
    const int lines = m_server->edServerLog->lineCount() - linesBefore;
    const qsizetype bytes = m_server->edServerLog->toPlainText().toUtf8().size() - bytesBefore;
    qInfo("log flood: %d commands of %lld bytes added %d log lines, %lld bytes", Commands, qint64(command.size()),
          lines, qint64(bytes));
    QCOMPARE(lines, Commands);
    QVERIFY2(bytes <= Commands * 1024, qPrintable(QString::number(bytes)));
    QVERIFY(m_server->edServerLog->line(m_server->edServerLog->lineCount() - 1)
                .endsWith(QStringLiteral(" (%1 bytes)").arg(command.size() - 6)));
}

// ---- many clients come and go ----------------------------------------------

void tst_reliability::churn()
{
#ifndef QUILLETPEER
    QSKIP("quilletpeer is not built");
#else
    constexpr int Rounds = 10;
    constexpr int Clients = 1000;
    constexpr int Batch = 50;

    QVERIFY(startServer());
    JOIN(m_peers, m_port, a, "127.0.1.21");
    JOIN(m_peers, m_port, b, "127.0.1.22");
    TcpComponent *component = m_server->ltcpServer;
    const auto settled = [&]
    {
        return WaitUntil(
            [&] { return component->connectionCount() == 2 && component->findChildren<TcpConnection *>().size() == 2; },
            15000);
    };

    Exchange exchange(a, b);
    exchange.start();

    // The clients that come and go live in a process of their own, so this
    // process's memory is the server's (and the two steady clients').
    Child churner;
    churner.start(QStringLiteral(QUILLETPEER),
                  {QStringLiteral("churn"), QString::number(m_port), QString::number(Rounds), QString::number(Clients),
                   QString::number(Batch)});
    QVERIFY(churner.waitForStarted(5000));

    qint64 rssFirst = 0;
    qint64 rssLast = 0;
    int logFirst = 0;
    // The log keeps every line by design: what it holds is left out of the
    // comparison, so that the bound is on what the connections leave behind.
    qint64 logKbFirst = 0;
    qint64 logKbLast = 0;
    QElapsedTimer clock;
    clock.start();
    for (int r = 1; r <= Rounds; ++r)
    {
        churner.write("go\n");
        QVERIFY2(
            churner.waitForLine("done " + QByteArray::number(r), 120000),
            qPrintable(QStringLiteral("round %1: %2").arg(r).arg(QString::fromUtf8(churner.readAllStandardError()))));
        QVERIFY2(settled(), qPrintable(QStringLiteral("round %1: %2 connections, %3 objects left")
                                           .arg(r)
                                           .arg(component->connectionCount())
                                           .arg(component->findChildren<TcpConnection *>().size())));
        const qint64 rss = StatusKb(0, "VmRSS");
        qInfo("churn round %d: %d clients came and went, %lld ms so far, RSS %lld kB, heap %lld kB, %d log lines, %d "
              "messages exchanged",
              r, Clients, clock.elapsed(), rss, HeapInUse() / 1024, m_server->edServerLog->lineCount(),
              exchange.exchanged());
        const qint64 logKb = m_server->edServerLog->memoryUse() / 1024;
        if (r == 1)
        {
            rssFirst = rss;
            logFirst = m_server->edServerLog->lineCount();
            logKbFirst = logKb;
        }
        rssLast = rss;
        logKbLast = logKb;
    }
    QVERIFY(churner.waitStopped(5000));
    QCOMPARE(churner.exitCode(), 0);

    exchange.stop();
    QVERIFY(exchange.waitSettled());
    QVERIFY2(exchange.fault().isEmpty(), qPrintable(exchange.fault()));

    // Every "bye" was taken as one, every arrival logged; nobody stale remains.
    int arrivals = 0;
    int byes = 0;
    const auto countLog = [&]
    {
        arrivals = 0;
        byes = 0;
        for (const QString &line : m_server->edServerLog->toPlainText().split(QLatin1Char('\n')))
        {
            arrivals += line.endsWith(QLatin1String(" connected"));
            byes += line.endsWith(QLatin1String(" disconnected"));
        }
        return arrivals >= 2 + Rounds * Clients && byes >= Rounds * Clients / 2;
    };
    (void)WaitUntil(countLog, 5000);
    QCOMPARE(arrivals, 2 + Rounds * Clients);
    QCOMPARE(byes, Rounds * Clients / 2);
    RawPeer probe(QStringLiteral("127.0.1.23"));
    QVERIFY(probe.connectTo(m_port));
    QVERIFY(probe.waitForReceived("list 127.0.1.23 127.0.1.22 127.0.1.21"));

    qInfo("churn: %d connections in %lld ms; RSS %lld kB after round 1, %lld kB after round %d; the log grown by %d "
          "lines, from %lld to %lld kB (bound: +10%% without the log); %d numbered messages exchanged, none lost or "
          "doubled",
          Rounds * Clients, clock.elapsed(), rssFirst, rssLast, Rounds, m_server->edServerLog->lineCount() - logFirst,
          logKbFirst, logKbLast, exchange.exchanged());
    QVERIFY2((rssLast - logKbLast) * 10 <= (rssFirst - logKbFirst) * 11, "memory grows with every round");
#endif
}

// ---- peers that vanish mid-send --------------------------------------------

void tst_reliability::vanishingPeer_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("closes in the middle of a command") << "close";
    QTest::newRow("resets in the middle of a command") << "reset";
    QTest::newRow("killed while sending") << "kill";
}

void tst_reliability::vanishingPeer()
{
#ifndef QUILLETPEER
    QSKIP("quilletpeer is not built");
#else
    QFETCH(QString, mode);
    QVERIFY(startServer());
    JOIN(m_peers, m_port, a, "127.0.1.21");
    JOIN(m_peers, m_port, b, "127.0.1.22");
    TcpComponent *component = m_server->ltcpServer;

    int reads = 0;
    connect(component, &TcpComponent::OnReceive, this,
            [&](TcpConnection *c)
            {
                if (c->peerAddress() == QLatin1String("127.0.1.50"))
                    ++reads;
            });
    Exchange exchange(a, b);
    exchange.start();

    // It sends 30 kB commands to b, without pause, from a process of its own.
    Child peer;
    peer.start(QStringLiteral(QUILLETPEER),
               {QStringLiteral("flood"), QString::number(m_port), QStringLiteral("127.0.1.50"),
                QStringLiteral("127.0.1.22"), QStringLiteral("30000"), mode, QStringLiteral("200")});
    QVERIFY(peer.waitForLine("sending", 10000));
    if (mode == QLatin1String("kill"))
    {
        QVERIFY(WaitUntil([&] { return reads >= 50; }, 20000));
        peer.kill();
    }
    QVERIFY(peer.waitStopped(30000));
    if (mode != QLatin1String("kill"))
        QCOMPARE(peer.exitCode(), 0);

    // Its connection goes; the others go on talking.
    QVERIFY(WaitUntil([&] { return component->connectionCount() == 2; }, 10000));
    const int before = exchange.exchanged();
    QVERIFY(WaitUntil([&] { return exchange.exchanged() >= before + 50; }, 10000));
    exchange.stop();
    QVERIFY(exchange.waitSettled());
    QVERIFY2(exchange.fault().isEmpty(), qPrintable(exchange.fault()));

    // Gone from the roster at the next arrival; no error was reported.
    RawPeer probe(QStringLiteral("127.0.1.23"));
    QVERIFY(probe.connectTo(m_port));
    QVERIFY(probe.waitForReceived("list 127.0.1.23 127.0.1.22 127.0.1.21"));
    QVERIFY(m_server->ltcpServer->isListening());
    QCOMPARE(m_boxes->boxes.size(), 0);
    qInfo("vanishing peer (%s): %d reads from it, %d messages exchanged by the others", qPrintable(mode), reads,
          exchange.exchanged());
#endif
}

// ---- malformed and oversized input -----------------------------------------

void tst_reliability::malformedAtServer_data()
{
    // From 127.0.1.31; 127.0.1.32 is a target, 127.0.1.33 a bystander. Each
    // part is one read at the server.
    QTest::addColumn<QByteArrayList>("parts");
    QTest::addColumn<QByteArray>("atTarget"); // what 127.0.1.32 receives

    const QByteArray to("msg 127.0.1.32 ");
    const QByteArray from("msg 127.0.1.31 "); // as long as "to": sizes carry over
    const qsizetype max = TcpComponent::MaxRead;
    const QByteArray full = Filler(max - to.size());
    const QByteArray over = Filler(max - to.size() + 1);
    const QByteArray huge = Filler(600000);

    QTest::newRow("262144 bytes: one command") << QByteArrayList{to + full} << from + full;
    QTest::newRow("262145 bytes: the last byte is a read of its own")
        << QByteArrayList{to + over} << from + over.left(over.size() - 1);
    QTest::newRow("600000 bytes: the first read relayed, the rest dropped")
        << QByteArrayList{to + huge} << from + huge.left(max - to.size());
    QTest::newRow("two commands glued") << QByteArrayList{to + "one" + to + "two"} << from + "one" + to + "two";
    QTest::newRow("bye glued behind a msg") << QByteArrayList{to + "hi" + "bye"} << from + "hibye";
    QTest::newRow("msg split: the cut text") << QByteArrayList{to + "hel", "lo"} << from + "hel";
    QTest::newRow("keyword split: nothing") << QByteArrayList{"ms", "g 127.0.1.32 hi"} << QByteArray();
    QTest::newRow("bye split: nothing") << QByteArrayList{"by", "e"} << QByteArray();
    QTest::newRow("bytes 0 and 26 in the text")
        << QByteArrayList{to + QByteArray("a\0b\x1a c\0", 7)} << from + QByteArray("a\0b\x1a c\0", 7);
    QTest::newRow("invalid UTF-8 in the text")
        << QByteArrayList{to + "\xff\xfe\xc3(\xed\xa0\x80"} << from + "\xff\xfe\xc3(\xed\xa0\x80";
    QTest::newRow("CR LF in the text") << QByteArrayList{to + "a\r\nb\rc\n"} << from + "a\r\nb\rc\n";
    QTest::newRow("byte 0 in the target") << QByteArrayList{QByteArray("msg 127.0.1.32\0 hi", 18)} << QByteArray();
    QTest::newRow("invalid UTF-8 in the target") << QByteArrayList{"msg 127.0.1.32\xff hi"} << QByteArray();
    QTest::newRow("CR LF in the target") << QByteArrayList{"msg 127.0.1.32\r\n hi"} << QByteArray();
    QTest::newRow("line break after all") << QByteArrayList{"msg all\n hi"} << QByteArray();
    QTest::newRow("bye with byte 0") << QByteArrayList{QByteArray("bye\0", 4)} << QByteArray();
    QTest::newRow("byte 26 alone") << QByteArrayList{"\x1a"} << QByteArray();
    QTest::newRow("list from a client") << QByteArrayList{"list 127.0.1.32"} << QByteArray();
    QTest::newRow("empty text") << QByteArrayList{to} << from;
}

void tst_reliability::malformedAtServer()
{
    QFETCH(QByteArrayList, parts);
    QFETCH(QByteArray, atTarget);

    QVERIFY(startServer());
    JOIN(m_peers, m_port, sender, "127.0.1.31");
    JOIN(m_peers, m_port, target, "127.0.1.32");
    JOIN(m_peers, m_port, bystander, "127.0.1.33");
    TcpConnection *reader = OtherEnd(m_server->ltcpServer, sender->socket());
    QVERIFY(reader);
    QVERIFY(WarmUp(sender->socket(), reader));

    for (const QByteArray &part : parts)
    {
        QVERIFY(RawWrite(sender->socket(), part));
        QVERIFY2(WaitKernelHolds(reader, part.size()), "the part does not wait whole for the server");
        QVERIFY(WaitDrained(reader));
    }
    // A last plain message: once it is there, everything before it is too.
    const QByteArray endMark("msg 127.0.1.32 end");
    QVERIFY(RawWrite(sender->socket(), endMark));
    QVERIFY(WaitDrained(reader));
    const QByteArray relayedEnd("msg 127.0.1.31 end");
    QVERIFY(target->waitFor([&](const QByteArray &got) { return got.endsWith(relayedEnd); }, 10000));
    QTest::qWait(20);

    QCOMPARE(target->received(), atTarget + relayedEnd);
    QCOMPARE(sender->received(), QByteArray());
    QCOMPARE(bystander->received(), QByteArray());
    QCOMPARE(m_server->ltcpServer->connectionCount(), 3);
    QVERIFY(m_server->ltcpServer->isListening());
    QCOMPARE(m_boxes->boxes.size(), 0);
}

void tst_reliability::malformedAtClient_data()
{
    // Sent by a scripted server to a connected client window; each part is one read.
    QTest::addColumn<QByteArrayList>("parts");
    QTest::addColumn<QStringList>("rows");  // the roster afterwards; the first part sets it
    QTest::addColumn<QStringList>("lines"); // the conversation afterwards

    const QByteArray roster("list 10.0.0.1");
    const QStringList before{"10.0.0.1"};
    const QByteArray head("msg 10.0.0.5 ");
    const QString from = QStringLiteral("  From 10.0.0.5:");
    const qsizetype max = TcpComponent::MaxRead;
    const QByteArray full = Filler(max - head.size());
    const QByteArray over = Filler(max - head.size() + 1);

    QTest::newRow("262144 bytes: one message")
        << QByteArrayList{roster, head + full} << before << QStringList{from, QString::fromLatin1(full)};
    QTest::newRow("262145 bytes: the last byte is a read of its own")
        << QByteArrayList{roster, head + over} << before << QStringList{from, QString::fromLatin1(over.chopped(1))};
    QTest::newRow("list and msg glued: each handled")
        << QByteArrayList{"list 10.0.0.10"
                          "msg 10.0.0.11 hi"}
        << QStringList{"10.0.0.10"} << QStringList{"  From 10.0.0.11:", "hi"};
    QTest::newRow("bye glued behind a msg: its text")
        << QByteArrayList{roster, head + "hibye"} << before << QStringList{from, "hibye"};
    QTest::newRow("a line break ends a list, the rest is dropped")
        << QByteArrayList{"list 10.0.0.2 \r\n10.0.0.3\r\n\r\n10.0.0.4"} << QStringList{"10.0.0.2"} << QStringList();
    QTest::newRow("list of only line breaks")
        << QByteArrayList{roster, "list \r\n \n\n \r"} << QStringList() << QStringList();
    QTest::newRow("msg split: the cut text")
        << QByteArrayList{roster, head + "hel", "lo"} << before << QStringList{from, "hel"};
    QTest::newRow("bye split: nothing") << QByteArrayList{roster, "by", "e"} << before << QStringList();
    QTest::newRow("bytes 0 and 26") << QByteArrayList{roster, head + QByteArray("a\0b\x1a", 4)} << before
                                    << QStringList{from, QString::fromLatin1("a\0b\x1a", 4)};
    QTest::newRow("invalid UTF-8") << QByteArrayList{roster, head + "\xff\xfe!"} << before
                                   << QStringList{from, QStringLiteral(u"\uFFFD\uFFFD!")};
    QTest::newRow("line breaks in the sender")
        << QByteArrayList{roster, "msg 10.0\r\n.0.5 hi"} << before << QStringList{"  From 10.0", ".0.5:", "hi"};
    QTest::newRow("byte 26 alone") << QByteArrayList{roster, "\x1a"} << before << QStringList();
    QTest::newRow("msg with nothing after the keyword")
        << QByteArrayList{roster, head + "hi", "msg"} << before << QStringList{from, "hi", "  From :", ""};
}

void tst_reliability::malformedAtClient()
{
    QFETCH(QByteArrayList, parts);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, lines);

    ScriptedServer server;
    TfQuilletClient w;
    auto *component = Find<TcpComponent>(&w, "ltcpClient");
    auto *connectButton = Find<QPushButton>(&w, "btConnect");
    component->setSourceAddress(QHostAddress(QStringLiteral("127.0.1.35")));
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    Find<QLineEdit>(&w, "edServerIP")->setText(QStringLiteral("127.0.0.1"));
    Find<QLineEdit>(&w, "edServerPort")->setText(QString::number(server.port()));
    QTest::mouseClick(connectButton, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return server.conn && connectButton->text() == QLatin1String("Disconnect"); }));
    TcpConnection *reader = component->clientConnection();
    QVERIFY(reader);
    QVERIFY(WarmUp(server.conn, reader));

    for (const QByteArray &part : parts)
    {
        QVERIFY(RawWrite(server.conn, part));
        QVERIFY2(WaitKernelHolds(reader, part.size()), "the part does not wait whole for the client");
        QVERIFY(WaitDrained(reader));
    }
    QTest::qWait(20);

    QCOMPARE(Rows(Find<QListWidget>(&w, "lbClients")), rows);
    const QStringList shown = Lines(Find<ConversationView>(&w, "edMessages"));
    QCOMPARE(shown.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(shown[i] == lines[i], qPrintable(QStringLiteral("line %1 differs").arg(i)));
    // Still connected, nothing said back, nothing reported.
    QCOMPARE(connectButton->text(), QStringLiteral("Disconnect"));
    QCOMPARE(server.received, QByteArray());
    QVERIFY(!server.closed);
    QCOMPARE(m_boxes->boxes.size(), 0);
}

// ---- server.txt trouble ----------------------------------------------------

void tst_reliability::serverFileTrouble_data()
{
    QTest::addColumn<bool>("server"); // which window: server or client
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("edits"); // IP and port shown when no error
    QTest::addColumn<QString>("error");     // the one error box's text, if any

    for (const bool server : {true, false})
    {
        const char *who = server ? "server" : "client";
        QTest::addRow("%s: a directory named server.txt", who)
            << server << "dir" << QStringList{"", "5600"} << QString();
        QTest::addRow("%s: an unreadable file", who) << server << "unreadable" << QStringList() << "Permission denied";
        QTest::addRow("%s: binary junk", who) << server << "junk" << QStringList{"", "0"} << QString();
        QTest::addRow("%s: binary junk as the port", who)
            << server << "junkport" << QStringList() << "is an invalid integer";
        QTest::addRow("%s: wrong keys", who) << server << "keys" << QStringList{"", "0"} << QString();
        QTest::addRow("%s: 4 MB without a line end", who) << server << "long" << QStringList{"", "0"} << QString();
    }
}

void tst_reliability::serverFileTrouble()
{
    QFETCH(bool, server);
    QFETCH(QString, kind);
    QFETCH(QStringList, edits);
    QFETCH(QString, error);

    const QString name = QStringLiteral("server.txt");
    QByteArray content;
    if (kind == QLatin1String("dir"))
    {
        QVERIFY(QDir().mkdir(name));
    }
    else
    {
        if (kind == QLatin1String("unreadable"))
        {
            if (::geteuid() == 0)
                QSKIP("root reads any file");
            content = "ip=10.0.0.5\r\nport=5600\r\n";
        }
        else if (kind == QLatin1String("junk") || kind == QLatin1String("junkport"))
        {
            QRandomGenerator rng(20240601);
            content.resize(64 * 1024);
            for (char &c : content)
            {
                c = char(rng.bounded(256));
                // No key by chance, and no early end of the file.
                if (c == '=' || c == 26)
                    c = '+';
            }
            if (kind == QLatin1String("junkport"))
                content.insert(1000, QByteArray("\nport=\x01\xfe\xff\x80\n"));
        }
        else if (kind == QLatin1String("keys"))
        {
            content =
                "IP=10.0.0.5\r\nPort=5600\r\n ip=10.0.0.6\r\nport =5601\r\nip:10.0.0.7\r\n\xef\xbb\xbfport=80\r\n";
        }
        else if (kind == QLatin1String("long"))
        {
            content = "ip=" + QByteArray(4 << 20, '1');
            content = "x" + content; // not a key at the line's start
        }
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(content), content.size());
        f.close();
        if (kind == QLatin1String("unreadable"))
            QVERIFY(f.setPermissions(QFileDevice::Permissions()));
    }

    std::unique_ptr<QMainWindow> w;
    if (server)
        w = std::make_unique<TfQuilletServer>();
    else
        w = std::make_unique<TfQuilletClient>();
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));

    QStringList shown;
    for (const ShownBox &box : m_boxes->boxes)
    {
        QCOMPARE(box.kind, BoxKind::Error);
        shown << box.text;
    }
    if (error.isEmpty())
    {
        QCOMPARE(shown, QStringList());
        QCOMPARE(Find<QLineEdit>(w.get(), "edServerIP")->text(), edits.at(0));
        QCOMPARE(Find<QLineEdit>(w.get(), "edServerPort")->text(), edits.at(1));
    }
    else
    {
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown.first().contains(error), qPrintable(shown.first()));
    }

    // Reported once: a later activation says nothing more.
    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QCOMPARE(m_boxes->boxes.size(), shown.size());

    // And the window goes on working: it starts, or connects.
    ScriptedServer peerEnd;
    const QString portText = QString::number(server ? FreePort() : peerEnd.port());
    Find<QLineEdit>(w.get(), "edServerIP")->setText(QStringLiteral("127.0.0.1"));
    Find<QLineEdit>(w.get(), "edServerPort")->setText(portText);
    if (server)
    {
        auto *s = static_cast<TfQuilletServer *>(w.get());
        QTest::mouseClick(s->btStart, Qt::LeftButton);
        QVERIFY(s->ltcpServer->isListening());
    }
    else
    {
        Find<TcpComponent>(w.get(), "ltcpClient")->setSourceAddress(QHostAddress(QStringLiteral("127.0.1.36")));
        auto *connectButton = Find<QPushButton>(w.get(), "btConnect");
        QTest::mouseClick(connectButton, Qt::LeftButton);
        QVERIFY(WaitUntil([&] { return connectButton->text() == QLatin1String("Disconnect"); }));
    }
    QCOMPARE(m_boxes->boxes.size(), shown.size());
    QFile(name).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// ---- the last "bye" --------------------------------------------------------

void tst_reliability::lastByeDelivered_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("server: Stop") << "Stop";
    QTest::newRow("server: Exit") << "Exit";
    QTest::newRow("client: Disconnect") << "Disconnect";
}

// Each round leaves 100 kB on its way to the peer right before the command, so
// the "bye" queues behind it; it must still arrive, last, before the close.
void tst_reliability::lastByeDelivered()
{
    QFETCH(QString, command);
    constexpr int Rounds = 100;
    int lost = 0;
    QElapsedTimer clock;
    clock.start();
    if (command == QLatin1String("Stop"))
        lastByeOfStop(Rounds, lost);
    else if (command == QLatin1String("Exit"))
        lastByeOfExit(Rounds, lost);
    else
        lastByeOfDisconnect(Rounds, lost);
    if (QTest::currentTestFailed())
        return;
    qInfo("%s: %d rounds in %lld ms, %d times the bye was lost", qPrintable(command), Rounds, clock.elapsed(), lost);
    QCOMPARE(lost, 0);
}

void tst_reliability::lastByeOfStop(int rounds, int &lost)
{
    QVERIFY(startServer());
    const QByteArray self("127.0.1.60");
    for (int r = 0; r < rounds; ++r)
    {
        if (!m_server->ltcpServer->isListening())
        {
            QTest::mouseClick(m_server->btStart, Qt::LeftButton);
            QVERIFY2(m_server->ltcpServer->isListening(),
                     qPrintable(m_boxes->boxes.isEmpty() ? QString() : m_boxes->boxes.first().text));
        }
        RawPeer peer(QString::fromLatin1(self));
        QVERIFY(peer.connectTo(m_port));
        QVERIFY(peer.waitForReceived("list " + self));
        // To itself: the relay is under way when Stop comes.
        QVERIFY(peer.send(MsgCommand(self, Filler(100 * 1024, r))));
        QVERIFY(peer.waitFor([](const QByteArray &got) { return got.size() > 20; }));
        QTest::mouseClick(m_server->btStart, Qt::LeftButton);
        QCOMPARE(m_server->btStart->text(), QStringLiteral("Start"));
        const bool closed = peer.waitForClosedByPeer(10000);
        lost += !(closed && peer.received().endsWith("bye") && peer.received().count("bye") == 1);
    }
}

void tst_reliability::lastByeOfExit(int rounds, int &lost)
{
    const QByteArray self("127.0.1.60");
    for (int r = 0; r < rounds; ++r)
    {
        QVERIFY(startServer());
        RawPeer peer(QString::fromLatin1(self));
        QVERIFY(peer.connectTo(m_port));
        QVERIFY(peer.waitForReceived("list " + self));
        QVERIFY(peer.send(MsgCommand(self, Filler(100 * 1024, r))));
        QVERIFY(peer.waitFor([](const QByteArray &got) { return got.size() > 20; }));
        // As the program does: the window closes and goes, and the process would end.
        m_server->mServerExit->trigger();
        QVERIFY(!m_server->isVisible());
        m_server.reset();
        const bool closed = peer.waitForClosedByPeer(10000);
        lost += !(closed && peer.received().endsWith("bye") && peer.received().count("bye") == 1);
    }
}

void tst_reliability::lastByeOfDisconnect(int rounds, int &lost)
{
    ScriptedServer server;
    TfQuilletClient w;
    auto *connectButton = Find<QPushButton>(&w, "btConnect");
    auto *roster = Find<QListWidget>(&w, "lbClients");
    Find<TcpComponent>(&w, "ltcpClient")->setSourceAddress(QHostAddress(QStringLiteral("127.0.1.61")));
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    Find<QLineEdit>(&w, "edServerIP")->setText(QStringLiteral("127.0.0.1"));
    Find<QLineEdit>(&w, "edServerPort")->setText(QString::number(server.port()));
    for (int r = 0; r < rounds; ++r)
    {
        QTest::mouseClick(connectButton, Qt::LeftButton);
        QVERIFY(WaitUntil(
            [&] { return server.conn && !server.closed && connectButton->text() == QLatin1String("Disconnect"); }));
        server.conn->write("list 127.0.1.61");
        QVERIFY(WaitUntil([&] { return roster->count() == 1; }));
        roster->setCurrentRow(0);
        // Words, as people type them: one unbroken 100 kB line would cost the
        // conversation's layout far more than the network.
        QByteArray text = Filler(100 * 1024, r);
        for (qsizetype i = 7; i < text.size(); i += 8)
            text[i] = ' ';
        Find<QLineEdit>(&w, "edMessage")->setText(QString::fromLatin1(text));
        QTest::mouseClick(Find<QPushButton>(&w, "btSend"), Qt::LeftButton);
        QTest::mouseClick(connectButton, Qt::LeftButton);
        QCOMPARE(connectButton->text(), QStringLiteral("Connect"));
        const bool closed = WaitUntil([&] { return server.closed; }, 10000);
        lost += !(closed && server.received == MsgCommand("127.0.1.61", text) + "bye");
    }
}

QTEST_MAIN(tst_reliability)
#include "tst_reliability.moc"
