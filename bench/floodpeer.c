// floodpeer: floods one chat client with short messages through its server, as
// fast as the client takes them from the kernel, for bench/clientvs.sh.
//
//   floodpeer quillet PORT CLIENT_PID TARGET SENDERS COUNT TAIL GOFILE [WINDOW]
//   floodpeer irc     PORT CLIENT_PID CHANNEL SENDERS COUNT TAIL GOFILE [WINDOW]
//
// Connects SENDERS peers to the server on 127.0.0.1:PORT, each from its own
// loopback address (127.0.0.2, 127.0.0.3, ...): Quillet peers wait for their
// first roster, IRC peers register as f0, f1, ... and join CHANNEL. Then finds
// the client's own connection to PORT among the descriptors of CLIENT_PID and
// takes a copy of it (pidfd_getfd), to see how much the client has received and
// how much still waits unread. Message i comes from peer i % SENDERS and holds
// exactly 64 bytes of text.
//
// First the last TAIL messages of the flood are sent alone, each once the
// client has received the one before and read all of it; the bytes the client
// received for each are its frame, which must be the same for every one (the
// peers' addresses and nicknames are all as long), so that the client's read
// bytes count the messages it has read. Messages a Quillet server reads from a
// peer together go on as one, whose text holds "msg", the client's address and
// the next text: as many bytes as the message the client would get alone. Then "warm" is printed and the peer
// waits (bounded) until GOFILE exists; then "flooding", and the flood: the
// first COUNT - TAIL messages with up to WINDOW (default 1) sent but not yet
// read by the client, then the same TAIL last ones alone, as in the warm-up, so
// the client's screen ends as it was after the warm-up. WINDOW 1 sends each
// message once the client has read the one before: every message is then a
// read of its own and the path's round trip paces the flood. Once the client
// has read the last one, "reads N" (how many times the peer saw the client's
// read bytes grow during the windowed part: at most the reads the client made)
// with "extra BYTES" (what the client received beyond the messages' frames:
// pings and the like), and "taken MS", MS from the first send. The peers leave once GOFILE is
// removed. Exits 1 with a line on stderr on failure, and never outlives 600
// seconds.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define MaxSenders 8
#define TextBytes 64

static int g_port;
static int g_irc;

static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "floodpeer: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (errno %d: %s)\n", errno, strerror(errno));
    va_end(ap);
    exit(1);
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void send_all(int fd, const char *data, size_t len)
{
    while (len > 0)
    {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send");
        data += n;
        len -= (size_t)n;
    }
}

static int connect_from(int index)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002u + (unsigned)index);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        fail("bind peer %d", index);
    a.sin_port = htons((unsigned short)g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) < 0)
        fail("connect peer %d", index);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads (bounded) until what came holds `marker`; what the server sends later
// is read by drain().
static void wait_for(int fd, const char *marker)
{
    static char buf[65536];
    size_t got = 0;
    const double giveUp = now_ms() + 10000;
    while (!memmem(buf, got, marker, strlen(marker)))
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (now_ms() > giveUp || poll(&p, 1, 1000) < 0)
            fail("no \"%s\" within 10 s", marker);
        if (!(p.revents & POLLIN))
            continue;
        if (got > sizeof buf / 2)
        {
            memmove(buf, buf + got - 256, 256);
            got = 256;
        }
        ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0)
            fail("closed while waiting for \"%s\"", marker);
        got += (size_t)n;
    }
}

static void drain(int fd)
{
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
    {
    }
}

// The socket inode of the client's connection to the server's port, from /proc/net/tcp.
static unsigned long client_inode(void)
{
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f)
        fail("/proc/net/tcp");
    char line[512];
    unsigned long found = 0;
    while (!found && fgets(line, sizeof line, f))
    {
        unsigned local, lport, remote, rport, state;
        unsigned long inode;
        if (sscanf(line, " %*d: %x:%x %x:%x %x %*s %*s %*s %*s %*s %lu", &local, &lport, &remote, &rport, &state,
                   &inode) == 6 &&
            (int)rport == g_port && ntohl(local) == 0x7f000001u && state == 1)
            found = inode;
    }
    fclose(f);
    return found;
}

// A copy of the client's descriptor of its connection to the server.
static int client_socket(pid_t pid)
{
    const double giveUp = now_ms() + 10000;
    for (;;)
    {
        const unsigned long inode = client_inode();
        char dir[64];
        snprintf(dir, sizeof dir, "/proc/%d/fd", (int)pid);
        DIR *d = inode ? opendir(dir) : NULL;
        struct dirent *e;
        while (d && (e = readdir(d)))
        {
            char path[512], target[128];
            snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
            ssize_t n = readlink(path, target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = 0;
            unsigned long ino;
            if (sscanf(target, "socket:[%lu]", &ino) == 1 && ino == inode)
            {
                const int fd = atoi(e->d_name);
                closedir(d);
                const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
                const int copy = pidfd < 0 ? -1 : (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
                if (copy < 0)
                    fail("pidfd_getfd of the client's descriptor %d", fd);
                close(pidfd);
                return copy;
            }
        }
        if (d)
            closedir(d);
        if (now_ms() > giveUp)
            fail("the client %d holds no connection to port %d", (int)pid, g_port);
        usleep(10000);
    }
}

static unsigned long long received(int fd)
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        fail("TCP_INFO");
    return info.tcpi_bytes_received;
}

// The bytes the client has taken from its connection: what it received less
// what still waits. Received is asked first: bytes that come between the two
// questions count as unread, so the figure never runs ahead of the client.
static unsigned long long read_by_client(int fd)
{
    const unsigned long long got = received(fd);
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        fail("FIONREAD");
    return waiting < 0 || (unsigned long long)waiting > got ? 0 : got - (unsigned long long)waiting;
}

// Sends one message and waits (bounded) until the client has it and has read
// all it holds; gives the bytes the client received meanwhile.
static unsigned long long send_paced(int client, int peer, const char *command, size_t len)
{
    const unsigned long long before = received(client);
    send_all(peer, command, len);
    const double giveUp = now_ms() + 30000;
    int waiting = 0;
    while (received(client) == before || (ioctl(client, FIONREAD, &waiting) == 0 && waiting > 0))
    {
        if (now_ms() > giveUp)
            fail("the client took nothing for 30 s");
        sched_yield();
    }
    return received(client) - before;
}

// The number of the first message whose text starts in `data` ("flood " and
// six digits), and where its text starts; -1 when none does.
static long first_message(const char *data, size_t len, size_t *at)
{
    const char *p = data;
    while ((p = memmem(p, len - (size_t)(p - data), "flood ", 6)) != NULL)
    {
        const char *digits = p + 6;
        if (digits + 7 > data + len)
            return -1;
        int k = 0;
        while (k < 6 && digits[k] >= '0' && digits[k] <= '9')
            ++k;
        if (k == 6 && digits[6] == ' ')
        {
            *at = (size_t)(p - data);
            return strtol(digits, NULL, 10);
        }
        ++p;
    }
    return -1;
}

// The client's reading of the windowed flood, counted in messages. The bytes
// it read count in frames from the last place known for sure: the first
// message still unread, found by its number in what waits unread (a peek at
// the copy of its socket). So bytes that are no message (a ping from the
// server, the answer to the client's own lag check) put the count ahead only
// until the next look at what waits.
struct Reader
{
    int fd;
    unsigned long long frame; // bytes the client receives for one message
    unsigned long long mark;  // bytes read when `marked` messages were read
    long marked;
    unsigned long long last; // the most bytes seen read
    long reads;              // how often that grew
};

static long messages_read(struct Reader *r)
{
    const unsigned long long got = received(r->fd);
    int waiting = 0;
    if (ioctl(r->fd, FIONREAD, &waiting) != 0)
        fail("FIONREAD");
    // Received is asked first: bytes that come between the two questions
    // count as unread, so `done` never runs ahead of the client.
    const unsigned long long done =
        waiting < 0 || (unsigned long long)waiting > got ? 0 : got - (unsigned long long)waiting;
    if (done > r->last)
    {
        ++r->reads;
        r->last = done;
    }
    if (waiting > 0)
    {
        char peek[256];
        const ssize_t n = recv(r->fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        size_t at = 0;
        const long first = n > 0 ? first_message(peek, (size_t)n, &at) : -1;
        int after = -1;
        // Taken as the place only if nothing came or was read meanwhile; a
        // frame's bytes or more before it may be the rest of the one before.
        if (first >= 0 && ioctl(r->fd, FIONREAD, &after) == 0 && after == waiting && received(r->fd) == got)
        {
            r->marked = first - (at >= r->frame ? 1 : 0);
            r->mark = done;
            return r->marked;
        }
    }
    return done < r->mark ? r->marked : r->marked + (long)((done - r->mark) / r->frame);
}

// Waits (bounded) until the client has read at least `wanted` messages.
static void wait_read(struct Reader *r, long wanted)
{
    if (messages_read(r) >= wanted)
        return;
    const double giveUp = now_ms() + 30000;
    while (messages_read(r) < wanted)
    {
        if (now_ms() > giveUp)
            fail("the client read no further than message %ld of %ld for 30 s", messages_read(r), wanted);
        sched_yield();
    }
}

static size_t command(char *out, size_t room, const char *target, long i)
{
    char text[TextBytes + 1];
    int n = snprintf(text, sizeof text, "flood %06ld ", i);
    for (int k = n; k < TextBytes; ++k)
        text[k] = (char)('a' + (i + k) % 26);
    text[TextBytes] = 0;
    return (size_t)snprintf(out, room, g_irc ? "PRIVMSG %s :%s\r\n" : "msg %s %s", target, text);
}

int main(int argc, char **argv)
{
    if ((argc != 9 && argc != 10) || (strcmp(argv[1], "quillet") != 0 && strcmp(argv[1], "irc") != 0))
    {
        fprintf(stderr, "usage: floodpeer quillet|irc PORT CLIENT_PID TARGET SENDERS COUNT TAIL GOFILE [WINDOW]\n");
        return 2;
    }
    alarm(600);
    g_irc = strcmp(argv[1], "irc") == 0;
    g_port = atoi(argv[2]);
    const pid_t pid = (pid_t)atoi(argv[3]);
    const char *target = argv[4];
    const int senders = atoi(argv[5]);
    const long count = atol(argv[6]);
    const long tail = atol(argv[7]);
    const char *goFile = argv[8];
    const long window = argc == 10 ? atol(argv[9]) : 1;
    // Two warm-up messages at least: the first one's frame may hold what the
    // server sent the client about the peers' arrival, so it is not compared.
    if (senders < 1 || senders > MaxSenders || count < tail || tail < 2 || window < 1)
        fail("bad sizes");

    int peers[MaxSenders];
    for (int s = 0; s < senders; ++s)
    {
        peers[s] = connect_from(s);
        if (g_irc)
        {
            char reg[256];
            const int n = snprintf(reg, sizeof reg, "NICK f%d\r\nUSER f%d 0 * :flood\r\nJOIN %s\r\n", s, s, target);
            send_all(peers[s], reg, (size_t)n);
            wait_for(peers[s], " 366 ");
        }
        else
            wait_for(peers[s], "list");
    }
    const int client = client_socket(pid);
    for (int s = 0; s < senders; ++s)
        drain(peers[s]);

    char buf[256];
    unsigned long long frame = 0;
    for (long i = count - tail; i < count; ++i)
    {
        const unsigned long long got = send_paced(client, peers[i % senders], buf, command(buf, sizeof buf, target, i));
        if (i == count - tail + 1)
            frame = got;
        else if (i > count - tail + 1 && got != frame)
            fail("the client received %llu bytes for message %ld, %llu for the second of the warm-up: no constant "
                 "frame",
                 got, i, frame);
    }
    printf("warm frame=%llu\n", frame);
    fflush(stdout);
    const double giveUp = now_ms() + 120000;
    struct stat st;
    while (stat(goFile, &st) != 0)
    {
        if (now_ms() > giveUp)
            fail("no go within 120 s");
        usleep(2000);
        for (int s = 0; s < senders; ++s)
            drain(peers[s]);
    }
    printf("flooding\n");
    fflush(stdout);
    const double start = now_ms();
    const unsigned long long received0 = received(client);
    struct Reader reader = {client, frame, read_by_client(client), 0, 0, 0};
    reader.last = reader.mark;
    const long body = count - tail;
    for (long i = 0; i < body; ++i)
    {
        // Message i goes once no more than window - 1 of those before it are unread.
        wait_read(&reader, i - window + 1);
        send_all(peers[i % senders], buf, command(buf, sizeof buf, target, i));
        // The server's own traffic to the peers (their copies, pings) is read now and then.
        if ((i & 1023) == 0)
            for (int s = 0; s < senders; ++s)
                drain(peers[s]);
    }
    wait_read(&reader, body);
    for (long i = body; i < count; ++i)
        send_paced(client, peers[i % senders], buf, command(buf, sizeof buf, target, i));
    const double taken = now_ms() - start;
    printf("reads %ld extra %lld\n", reader.reads,
           (long long)(received(client) - received0) - (long long)(count * frame));
    printf("taken %.1f\n", taken);
    fflush(stdout);
    // The peers stay until GOFILE is gone: a departure would show in the window.
    while (stat(goFile, &st) == 0)
    {
        usleep(10000);
        for (int s = 0; s < senders; ++s)
            drain(peers[s]);
    }
    for (int s = 0; s < senders; ++s)
        close(peers[s]);
    close(client);
    return 0;
}
