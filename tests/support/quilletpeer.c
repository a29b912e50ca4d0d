// quilletpeer: scripted messenger clients in a process of their own, for the
// reliability tests and the benchmarks (a peer that vanishes, many clients that
// come and go, slow readers, crowds). Every connection binds its own loopback
// source address and goes to 127.0.0.1.
//
//   quilletpeer churn PORT ROUNDS CLIENTS BATCH
//     Per round, after a line on stdin: CLIENTS clients in batches of BATCH.
//     A batch connects one at a time, each after the one before got its first
//     "list"; then the batch leaves: even ones send "bye" and close, odd ones
//     close without it; in each half every other close is a reset. Prints
//     "done N" after round N.
//   quilletpeer flood PORT SOURCE TARGET SIZE MODE COUNT
//     Connects from SOURCE, waits for its first "list", prints "sending", then
//     sends "msg TARGET " + SIZE bytes, COUNT times. Then by MODE: "close" or
//     "reset" sends half a command more and closes (FIN) or resets (RST);
//     "kill" goes on sending until it is killed; "siege" sends as fast as the
//     server takes it for COUNT seconds, reading all it is sent meanwhile, then
//     prints "siege sent=S read=R cut=C" (C: 1 when the server ended the
//     connection) and closes.
//   quilletpeer slow PORT FIRST COUNT RATE
//     COUNT readers from FIRST on (127.0.1.1, 127.0.1.2, ... 127.0.1.250, then
//     127.0.2.1 ...), connected one at a time, each after the one before got
//     its first bytes; prints "ready COUNT". After "go" on stdin each reads at
//     most RATE bytes a second, and the first two send each other a
//     timestamped "msg" once a second. After "end ROSTER" they stop sending,
//     read freely until all are quiet for a second, and print
//     "result readers=N dropped=D current=C sent=S got=G p50_ms=P max_ms=M
//     read_bps=B" (current: readers whose last whole "list" is ROSTER; B: bytes
//     a reader read a second while slow, on average). Readers that were
//     dropped or hold another roster are named on stderr.
//   quilletpeer rejoin PORT SOURCE SECS PARALLEL
//     For SECS seconds, PARALLEL connections at a time from SOURCE, each
//     leaving as soon as its first "list" arrives: every other one says "bye"
//     first. Prints "rejoin joined=J refused=R failed=F".
//   quilletpeer arrivals PORT FIRST COUNT SECS
//     COUNT clients from COUNT addresses (as for slow) connect at once, each
//     reading until it holds a "list" that names all COUNT. Prints "arrivals
//     n=N held=H all_ms=A slow_connects=C slow_rosters=R refused=F" (slow: 1 s
//     or more, the first retry of a dropped SYN) once all hold it or SECS pass.
//   quilletpeer crowd PORT SOURCE MAX SECS
//     Opens MAX connections from SOURCE and holds them; for SECS seconds each
//     one that is refused (reset or closed) is opened again. Prints "crowd
//     open=O rostered=L refused=R" (L: open ones the server sent a roster),
//     then holds what it has until a line on stdin or its end.
//   quilletpeer ring PORT FIRST COUNT MESSAGES SIZE
//     COUNT clients from COUNT addresses (as for slow), each after the one
//     before got its first bytes; none of them reads again. Each sends the
//     next one MESSAGES commands of SIZE bytes of its own ("msg NEXT " and
//     distinct text), as fast as the server takes them, for at most 60 s;
//     prints "ring sent=S cut=C" (C: connections the server ended) and holds
//     the connections until a line on stdin or its end.
//   quilletpeer amplify PORT SOURCE COUNT SECS
//     COUNT connections from SOURCE, each after the one before got its first
//     bytes; for SECS seconds each sends a short "msg SOURCE" again and again,
//     so every one goes to all COUNT, and all read what comes. Prints
//     "amplify sent=S cut=C".
//
// Exits 1 with a line on stderr on any failure. Never outlives its parent, nor
// 240 seconds.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int g_port;

static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "quilletpeer: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, " (errno %d: %s)\n", errno, strerror(errno));
    va_end(ap);
    exit(1);
}

static int connect_from(const char *source)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        fail("socket");
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &a.sin_addr) != 1)
        fail("bad source address %s", source);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
        fail("bind %s", source);
    a.sin_port = htons((unsigned short)g_port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) < 0)
        fail("connect from %s", source);
    return fd;
}

// Waits (bounded) until the first bytes the server sent start with "list".
static void wait_first_list(int fd)
{
    char buf[4096];
    size_t got = 0;
    while (got < 4)
    {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 10000);
        if (r <= 0)
            fail("no roster within 10 s");
        ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
        if (n <= 0)
            fail("closed before the roster");
        got += (size_t)n;
    }
    if (memcmp(buf, "list", 4) != 0)
        fail("first bytes are no roster");
}

// Reads whatever waits, so a close sends FIN rather than RST.
static void drain(int fd)
{
    char buf[65536];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
    {
    }
}

static void send_all(int fd, const char *data, size_t len)
{
    while (len > 0)
    {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("send");
        data += n;
        len -= (size_t)n;
    }
}

static void close_reset(int fd)
{
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

static int churn(int rounds, int clients, int batch)
{
    int *fds = malloc(sizeof(int) * (size_t)batch);
    char line[64];
    char source[32];
    if (!fds)
        fail("malloc");
    for (int r = 1; r <= rounds; ++r)
    {
        if (!fgets(line, sizeof line, stdin))
            fail("stdin closed before round %d", r);
        for (int first = 0; first < clients; first += batch)
        {
            int n = clients - first < batch ? clients - first : batch;
            for (int i = 0; i < n; ++i)
            {
                snprintf(source, sizeof source, "127.0.1.%d", 100 + (first + i) % 100);
                fds[i] = connect_from(source);
                wait_first_list(fds[i]);
            }
            for (int i = 0; i < n; ++i)
            {
                int k = first + i;
                if (k % 2 == 0)
                {
                    // Every other one leaves what it was sent unread, so its
                    // close follows the "bye" with a reset.
                    send_all(fds[i], "bye", 3);
                    if (k % 4 == 2)
                        drain(fds[i]);
                    close(fds[i]);
                }
                else if (k % 4 == 1)
                {
                    drain(fds[i]);
                    close(fds[i]);
                }
                else
                {
                    close_reset(fds[i]);
                }
            }
        }
        printf("done %d\n", r);
        fflush(stdout);
    }
    free(fds);
    return 0;
}

static long long now_us(void);
static void set_nonblocking(int fd);

// Sends the command over and over while reading everything that comes, for
// secs seconds or until the server ends the connection.
static int siege(int fd, const char *cmd, size_t len, long secs)
{
    set_nonblocking(fd);
    char buf[65536];
    long long sent = 0, got = 0, until = now_us() + secs * 1000000LL;
    size_t head = 0;
    int cut = 0;
    while (!cut && now_us() < until)
    {
        struct pollfd p = {fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 100) < 0 && errno != EINTR)
            fail("poll");
        for (;;)
        {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
            {
                got += n;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                cut = 1;
            break;
        }
        // A bounded share each round, so reading keeps up with what comes back.
        for (size_t round = 0; !cut && round < 262144;)
        {
            ssize_t n = send(fd, cmd + head, len - head, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
            {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    cut = 1;
                break;
            }
            sent += n;
            round += (size_t)n;
            head = (head + (size_t)n) % len;
        }
    }
    printf("siege sent=%lld read=%lld cut=%d\n", sent, got, cut);
    fflush(stdout);
    close(fd);
    return 0;
}

static int flood(const char *source, const char *target, size_t size, const char *mode, long count)
{
    int fd = connect_from(source);
    wait_first_list(fd);
    printf("sending\n");
    fflush(stdout);

    size_t head = strlen("msg ") + strlen(target) + 1;
    size_t len = head + size;
    char *cmd = malloc(len);
    if (!cmd)
        fail("malloc");
    snprintf(cmd, head + 1, "msg %s ", target);
    int forever = strcmp(mode, "kill") == 0;
    if (strcmp(mode, "siege") == 0)
    {
        // Each ';' ends a message for the readers' parser, so a relayed
        // piece cut anywhere never swallows the message behind it.
        memset(cmd + head, ';', size);
        int rc = siege(fd, cmd, len, count);
        free(cmd);
        return rc;
    }
    for (long i = 0; forever || i < count; ++i)
    {
        memset(cmd + head, 'a' + (int)(i % 26), size);
        send_all(fd, cmd, len);
    }
    // Cut the last command short, then go.
    send_all(fd, cmd, len / 2);
    if (strcmp(mode, "reset") == 0)
    {
        close_reset(fd);
    }
    else
    {
        drain(fd);
        close(fd);
    }
    free(cmd);
    return 0;
}

static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// The i-th address from first on: the last number runs from 1 to 250, then the
// third one steps (127.0.1.250 is followed by 127.0.2.1).
static void nth_address(const char *first, int i, char *out, size_t size)
{
    unsigned a, b, c, d;
    if (sscanf(first, "%u.%u.%u.%u", &a, &b, &c, &d) != 4 || d < 1 || d > 250)
        fail("bad first address %s", first);
    int k = (int)d - 1 + i;
    snprintf(out, size, "%u.%u.%u.%d", a, b, c + (unsigned)(k / 250), 1 + k % 250);
}

// The index of address in the row that nth_address makes from first; -1 if
// it is not in it.
static int address_index(const char *first, const char *address, size_t len)
{
    unsigned a0, b0, c0, d0, a, b, c, d;
    char text[32];
    if (len >= sizeof text)
        return -1;
    memcpy(text, address, len);
    text[len] = 0;
    if (sscanf(first, "%u.%u.%u.%u", &a0, &b0, &c0, &d0) != 4 || sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
        return -1;
    if (a != a0 || b != b0 || c < c0 || d < 1 || d > 250)
        return -1;
    return (int)((c - c0) * 250 + d) - (int)d0;
}

// A non-blocking connection attempt from source; -1, with the reason in *err,
// when the system refuses to start it.
static int open_from(const char *source, int *err)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        *err = errno;
        return -1;
    }
    // The port is then picked at connect, where loopback may reuse TIME_WAIT ports.
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &a.sin_addr) != 1)
        fail("bad source address %s", source);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0)
    {
        *err = errno;
        close(fd);
        return -1;
    }
    a.sin_port = htons((unsigned short)g_port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno != EINPROGRESS)
    {
        *err = errno;
        close(fd);
        return -1;
    }
    return fd;
}

static void set_nonblocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---- the server's byte stream, as a client takes it apart ----------------------

// Commands come back to back without framing. A "list" runs while spaces,
// digits and dots follow; a "msg" between these peers ends at ';'.
enum
{
    S_KEY,
    S_LIST,
    S_MSG
};

struct stream
{
    int state;
    char key[4];
    int keylen;
    char *cur; // the list or message under way
    size_t len, cap;
    int tokens; // addresses in the list under way
    char *last; // the last whole list
    size_t lastlen, lastcap;
    int lasttokens;
    long lists;
    long junk; // bytes that began no command
};

typedef void (*msg_handler)(void *ctx, const char *body, size_t len);

static void cur_add(struct stream *s, char c)
{
    if (s->len == s->cap)
    {
        s->cap = s->cap ? 2 * s->cap : 256;
        s->cur = realloc(s->cur, s->cap);
        if (!s->cur)
            fail("malloc");
    }
    s->cur[s->len++] = c;
}

static void list_done(struct stream *s)
{
    char *spare = s->last;
    size_t spareCap = s->lastcap;
    s->last = s->cur;
    s->lastlen = s->len;
    s->lastcap = s->cap;
    s->lasttokens = s->tokens;
    s->cur = spare;
    s->cap = spareCap;
    s->len = 0;
    s->lists++;
    s->state = S_KEY;
}

static void stream_feed(struct stream *s, const char *p, size_t n, msg_handler on_msg, void *ctx)
{
    static const char *const keys[] = {"list", "msg ", "bye"};
    for (size_t i = 0; i < n; ++i)
    {
        char c = p[i];
        if (s->state == S_LIST)
        {
            if (c == ' ' || c == '.' || (c >= '0' && c <= '9'))
            {
                s->tokens += c == ' ';
                cur_add(s, c);
                continue;
            }
            list_done(s);
        }
        else if (s->state == S_MSG)
        {
            if (c != ';')
            {
                cur_add(s, c);
                continue;
            }
            if (on_msg)
                on_msg(ctx, s->cur, s->len);
            s->len = 0;
            s->state = S_KEY;
            continue;
        }
        s->key[s->keylen++] = c;
        int whole = -1, prefix = 0;
        for (int k = 0; k < 3; ++k)
        {
            size_t kl = strlen(keys[k]);
            if ((size_t)s->keylen <= kl && memcmp(s->key, keys[k], (size_t)s->keylen) == 0)
            {
                prefix = 1;
                if ((size_t)s->keylen == kl)
                    whole = k;
            }
        }
        if (whole >= 0 || !prefix)
            s->keylen = 0;
        if (whole == 0)
        {
            s->state = S_LIST;
            s->len = 0;
            s->tokens = 0;
            for (const char *k = "list"; *k; ++k)
                cur_add(s, *k);
        }
        else if (whole == 1)
        {
            s->state = S_MSG;
            s->len = 0;
        }
        else if (!prefix)
        {
            ++s->junk;
            // This byte may still begin the next command.
            if (c == 'l' || c == 'm' || c == 'b')
                s->key[s->keylen++] = c;
        }
    }
}

// At the end of the stream a list under way is whole: the server sends each
// roster in one piece and has sent nothing after it.
static void stream_finish(struct stream *s)
{
    if (s->state == S_LIST)
        list_done(s);
}

// Whether the list names each of the count addresses from first at least once.
static int names_all(const char *list, size_t len, const char *first, int count, int *seen, int stamp)
{
    int distinct = 0;
    size_t i = 4; // after "list"
    while (i < len)
    {
        while (i < len && list[i] == ' ')
            ++i;
        size_t start = i;
        while (i < len && list[i] != ' ')
            ++i;
        int k = address_index(first, list + start, i - start);
        if (k >= 0 && k < count && seen[k] != stamp)
        {
            seen[k] = stamp;
            ++distinct;
        }
    }
    return distinct == count;
}

// ---- slow readers ------------------------------------------------------------------

struct reader
{
    int fd;
    char addr[16];
    struct stream in;
    double budget; // bytes it may read now
    long long last_rx;
    long long bytes;
    int dropped;
};

struct latencies
{
    long long *us;
    int n, cap;
};

static void on_ping(void *ctx, const char *body, size_t len)
{
    struct latencies *l = ctx;
    char text[128];
    long seq;
    long long sent;
    if (len >= sizeof text)
        return;
    memcpy(text, body, len);
    text[len] = 0;
    const char *at = strchr(text, '@');
    if (!at || sscanf(at, "@%ld,%lld", &seq, &sent) != 2)
        return;
    if (l->n == l->cap)
    {
        l->cap = l->cap ? 2 * l->cap : 256;
        l->us = realloc(l->us, sizeof(long long) * (size_t)l->cap);
        if (!l->us)
            fail("malloc");
    }
    l->us[l->n++] = now_us() - sent;
}

static int cmp_ll(const void *a, const void *b)
{
    long long x = *(const long long *)a, y = *(const long long *)b;
    return x < y ? -1 : x > y;
}

// One read for the reader, of at most limit bytes; marks it dropped when the
// server closed or reset the connection.
static void read_some(struct reader *r, size_t limit, long long now, struct latencies *lat)
{
    char buf[65536];
    if (r->dropped)
        return;
    ssize_t n = recv(r->fd, buf, limit < sizeof buf ? limit : sizeof buf, MSG_DONTWAIT);
    if (n > 0)
    {
        stream_feed(&r->in, buf, (size_t)n, on_ping, lat);
        r->bytes += n;
        r->budget -= (double)n;
        r->last_rx = now;
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    fprintf(stderr, "quilletpeer: reader %s dropped (%s)\n", r->addr, n == 0 ? "end of stream" : strerror(errno));
    r->dropped = 1;
    close(r->fd);
}

static int slow(const char *first, int count, long rate)
{
    enum
    {
        READY,
        SLOW,
        DRAIN
    } phase = READY;
    struct reader *r = calloc((size_t)count, sizeof *r);
    struct latencies lat = {0};
    if (!r)
        fail("malloc");
    // One at a time, so the roster's order is the readers' order; the ones
    // already in read freely meanwhile.
    for (int i = 0; i < count; ++i)
    {
        nth_address(first, i, r[i].addr, sizeof r[i].addr);
        r[i].fd = connect_from(r[i].addr);
        set_nonblocking(r[i].fd);
        long long until = now_us() + 10000000;
        while (r[i].bytes == 0 && !r[i].dropped)
        {
            if (now_us() > until)
                fail("reader %s got no roster within 10 s", r[i].addr);
            for (int k = 0; k <= i; ++k)
                read_some(&r[k], SIZE_MAX, now_us(), &lat);
            if (r[i].bytes == 0)
                usleep(1000);
        }
    }
    printf("ready %d\n", count);
    fflush(stdout);

    // Ten ticks of 10 ms a second: each slow reader reads its share per tick,
    // and a tick's unused share is kept for at most a tenth of a second.
    const double burst = rate / 10 > 1500 ? (double)(rate / 10) : 1500.0;
    char line[1 << 16];
    size_t linelen = 0;
    char *expected = NULL;
    long sent = 0, seq = 0;
    long long last_tick = now_us(), next_ping = 0, drain_start = 0, slow_start = 0, slow_bytes = 0;
    for (;;)
    {
        struct pollfd p = {0, POLLIN, 0};
        if (poll(&p, 1, 10) > 0)
        {
            ssize_t n = read(0, line + linelen, sizeof line - 1 - linelen);
            if (n <= 0)
                fail("stdin closed");
            linelen += (size_t)n;
            char *nl;
            while ((nl = memchr(line, '\n', linelen)) != NULL)
            {
                *nl = 0;
                if (strcmp(line, "go") == 0 && phase == READY)
                {
                    phase = SLOW;
                    next_ping = slow_start = now_us();
                    for (int i = 0; i < count; ++i)
                        slow_bytes -= r[i].bytes;
                    for (int i = 0; i < count; ++i)
                        r[i].budget = 0;
                }
                else if (strncmp(line, "end ", 4) == 0 && phase != DRAIN)
                {
                    expected = strdup(line + 4);
                    if (phase == SLOW)
                        for (int i = 0; i < count; ++i)
                            slow_bytes += r[i].bytes;
                    phase = DRAIN;
                    drain_start = now_us();
                }
                size_t used = (size_t)(nl - line) + 1;
                memmove(line, nl + 1, linelen - used);
                linelen -= used;
            }
            if (linelen == sizeof line - 1)
                fail("stdin line too long");
        }
        long long now = now_us();
        double earned = (double)rate * (double)(now - last_tick) / 1e6;
        last_tick = now;
        for (int i = 0; i < count; ++i)
        {
            if (phase != SLOW)
            {
                read_some(&r[i], SIZE_MAX, now, &lat);
                continue;
            }
            r[i].budget += earned;
            if (r[i].budget > burst)
                r[i].budget = burst;
            if (r[i].budget >= 1)
                read_some(&r[i], (size_t)r[i].budget, now, &lat);
        }
        if (phase == SLOW && count >= 2 && now >= next_ping)
        {
            ++seq;
            for (int side = 0; side < 2; ++side)
            {
                char cmd[128];
                int len = snprintf(cmd, sizeof cmd, "msg %s @%ld,%lld;", r[1 - side].addr, seq, now_us());
                if (!r[side].dropped && send(r[side].fd, cmd, (size_t)len, MSG_DONTWAIT | MSG_NOSIGNAL) == len)
                    ++sent;
            }
            next_ping += 1000000;
        }
        if (phase == DRAIN)
        {
            int quiet = now - drain_start >= 1000000;
            for (int i = 0; i < count && quiet; ++i)
                quiet = r[i].dropped || now - r[i].last_rx >= 1000000;
            if (quiet || now - drain_start > 60000000)
                break;
        }
    }

    int dropped = 0, current = 0, named = 0;
    for (int i = 0; i < count; ++i)
    {
        stream_finish(&r[i].in);
        dropped += r[i].dropped;
        int same = !r[i].dropped && r[i].in.lastlen == strlen(expected) &&
                   memcmp(r[i].in.last, expected, r[i].in.lastlen) == 0;
        current += same;
        if (!same && named++ < 10)
            fprintf(stderr, "quilletpeer: reader %s dropped=%d holds %.*s%s\n", r[i].addr, r[i].dropped,
                    (int)(r[i].in.lastlen < 160 ? r[i].in.lastlen : 160), r[i].in.last ? r[i].in.last : "",
                    r[i].in.lastlen > 160 ? "..." : "");
    }
    qsort(lat.us, (size_t)lat.n, sizeof(long long), cmp_ll);
    // What a reader took in a second on average while slow: near RATE when
    // the server had more for it than it would read.
    double per_reader = slow_start && drain_start > slow_start
                            ? (double)slow_bytes / count / ((double)(drain_start - slow_start) / 1e6)
                            : 0.0;
    printf("result readers=%d dropped=%d current=%d sent=%ld got=%d p50_ms=%.1f max_ms=%.1f read_bps=%.0f\n", count,
           dropped, current, sent, lat.n, lat.n ? (double)lat.us[lat.n / 2] / 1000.0 : -1.0,
           lat.n ? (double)lat.us[lat.n - 1] / 1000.0 : -1.0, per_reader);
    fflush(stdout);
    return 0;
}

// ---- one address that comes and goes ------------------------------------------------

// Each connection waits for its roster before it leaves: then it costs the
// server a whole arrival (accept, log line, a roster for everyone) and the
// churn runs as fast as the server serves it, not as fast as SYNs can queue.
static int rejoin(const char *source, int secs, int parallel)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int *fds = malloc(sizeof(int) * (size_t)parallel);
    int *got = calloc((size_t)parallel, sizeof(int));
    long joined = 0, refused = 0, failed = 0;
    if (ep < 0 || !fds || !got)
        fail("setup");
    for (int i = 0; i < parallel; ++i)
        fds[i] = -1;
    long long end = now_us() + (long long)secs * 1000000;
    char buf[65536];
    while (now_us() < end)
    {
        for (int i = 0; i < parallel; ++i)
        {
            if (fds[i] >= 0)
                continue;
            int err = 0;
            fds[i] = open_from(source, &err);
            if (fds[i] < 0)
            {
                // Out of ports or descriptors for now: count it and go on.
                ++failed;
                continue;
            }
            got[i] = 0;
            struct epoll_event e = {EPOLLIN | EPOLLRDHUP, {.u32 = (unsigned)i}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
        }
        struct epoll_event ev[64];
        int n = epoll_wait(ep, ev, 64, 10);
        for (int k = 0; k < n; ++k)
        {
            int i = (int)ev[k].data.u32;
            if (fds[i] < 0)
                continue;
            ssize_t r = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (r > 0)
            {
                got[i] += (int)r;
                if (got[i] < 4)
                    continue;
                // Its roster came: leave, every other time with a "bye".
                if (joined++ % 2 == 0)
                    send(fds[i], "bye", 3, MSG_NOSIGNAL);
                drain(fds[i]);
            }
            else if (got[i] == 0 && (r == 0 || errno == ECONNRESET))
            {
                ++refused;
            }
            else
            {
                ++failed;
            }
            close(fds[i]);
            fds[i] = -1;
        }
    }
    for (int i = 0; i < parallel; ++i)
        if (fds[i] >= 0)
            close(fds[i]);
    printf("rejoin joined=%ld refused=%ld failed=%ld\n", joined, refused, failed);
    fflush(stdout);
    return 0;
}

// ---- many arrivals at once -----------------------------------------------------------

struct arrival
{
    int fd;
    char addr[16];
    struct stream in;
    long long connected_us, first_us, held_us;
    int gone;
};

static int arrivals(const char *first, int count, int secs)
{
    struct arrival *a = calloc((size_t)count, sizeof *a);
    int *seen = calloc((size_t)count, sizeof(int));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int stamp = 0, held = 0, gone = 0;
    if (!a || !seen || ep < 0)
        fail("setup");
    for (int i = 0; i < count; ++i)
        nth_address(first, i, a[i].addr, sizeof a[i].addr);
    // Back to back: the listener sees them all at once.
    long long t0 = now_us();
    for (int i = 0; i < count; ++i)
    {
        int err = 0;
        a[i].fd = open_from(a[i].addr, &err);
        if (a[i].fd < 0)
        {
            errno = err;
            fail("connect from %s", a[i].addr);
        }
    }
    for (int i = 0; i < count; ++i)
    {
        struct epoll_event e = {EPOLLIN | EPOLLOUT | EPOLLRDHUP, {.u32 = (unsigned)i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, a[i].fd, &e);
    }
    long long end = t0 + (long long)secs * 1000000;
    char buf[65536];
    while (held + gone < count && now_us() < end)
    {
        struct epoll_event ev[256];
        int n = epoll_wait(ep, ev, 256, 50);
        for (int k = 0; k < n; ++k)
        {
            struct arrival *c = &a[ev[k].data.u32];
            if (c->gone)
                continue;
            long long now = now_us();
            if (c->connected_us == 0 && (ev[k].events & EPOLLOUT))
            {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0)
                {
                    c->connected_us = now - t0;
                    struct epoll_event e = {EPOLLIN | EPOLLRDHUP, ev[k].data};
                    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
                }
            }
            for (;;)
            {
                ssize_t r = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0)
                {
                    if (c->first_us == 0)
                        c->first_us = now - t0;
                    stream_feed(&c->in, buf, (size_t)r, NULL, NULL);
                    continue;
                }
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                    break;
                fprintf(stderr, "quilletpeer: %s was closed (%s)\n", c->addr,
                        r == 0 ? "end of stream" : strerror(errno));
                c->gone = 1;
                ++gone;
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                break;
            }
            if (c->gone || c->held_us)
                continue;
            struct stream *s = &c->in;
            int whole =
                (s->state == S_LIST && s->tokens >= count && names_all(s->cur, s->len, first, count, seen, ++stamp)) ||
                (s->lasttokens >= count && names_all(s->last, s->lastlen, first, count, seen, ++stamp));
            if (whole)
            {
                c->held_us = now - t0;
                ++held;
            }
        }
    }
    long long all = 0;
    int slow_connects = 0, slow_rosters = 0;
    for (int i = 0; i < count; ++i)
    {
        if (a[i].held_us > all)
            all = a[i].held_us;
        slow_connects += a[i].connected_us == 0 || a[i].connected_us >= 1000000;
        slow_rosters += a[i].first_us == 0 || a[i].first_us >= 1000000;
    }
    printf("arrivals n=%d held=%d all_ms=%.1f slow_connects=%d slow_rosters=%d refused=%d\n", count, held,
           held == count ? (double)all / 1000.0 : -1.0, slow_connects, slow_rosters, gone);
    fflush(stdout);
    for (int i = 0; i < count; ++i)
    {
        drain(a[i].fd);
        close(a[i].fd);
    }
    return 0;
}

// ---- one address that takes all it can -----------------------------------------------

static int crowd(const char *source, int max, int secs)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int *fds = malloc(sizeof(int) * (size_t)max);
    char *rostered = calloc((size_t)max, 1);
    long refused = 0;
    if (ep < 0 || !fds || !rostered)
        fail("setup");
    for (int i = 0; i < max; ++i)
        fds[i] = -1;
    struct epoll_event in = {EPOLLIN, {.u32 = (unsigned)max}};
    epoll_ctl(ep, EPOLL_CTL_ADD, 0, &in);
    long long end = now_us() + (long long)secs * 1000000;
    int printed = 0;
    char buf[65536];
    for (;;)
    {
        int reopening = now_us() < end;
        for (int i = 0; i < max && reopening; ++i)
        {
            if (fds[i] >= 0)
                continue;
            int err = 0;
            fds[i] = open_from(source, &err);
            if (fds[i] < 0)
                continue;
            rostered[i] = 0;
            struct epoll_event e = {EPOLLIN | EPOLLRDHUP, {.u32 = (unsigned)i}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
        }
        if (!reopening && !printed)
        {
            int held = 0, listed = 0;
            for (int i = 0; i < max; ++i)
            {
                held += fds[i] >= 0;
                listed += fds[i] >= 0 && rostered[i];
            }
            printf("crowd open=%d rostered=%d refused=%ld\n", held, listed, refused);
            fflush(stdout);
            printed = 1;
        }
        struct epoll_event ev[64];
        int n = epoll_wait(ep, ev, 64, 10);
        for (int k = 0; k < n; ++k)
        {
            int i = (int)ev[k].data.u32;
            if (i == max)
            {
                // A line or the end of stdin: let go of everything.
                if (printed)
                    return 0;
                if (read(0, buf, sizeof buf) <= 0)
                    fail("stdin closed");
                continue;
            }
            if (fds[i] < 0)
                continue;
            ssize_t r = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
            {
                rostered[i] = 1;
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            ++refused;
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

static int ring(const char *first, int count, int messages, size_t size)
{
    int *fd = calloc((size_t)count, sizeof *fd);
    size_t *done = calloc((size_t)count, sizeof *done);
    char **cmd = calloc((size_t)count, sizeof *cmd);
    size_t *len = calloc((size_t)count, sizeof *len);
    if (!fd || !done || !cmd || !len)
        fail("malloc");
    for (int i = 0; i < count; ++i)
    {
        char addr[32], next[32];
        nth_address(first, i, addr, sizeof addr);
        nth_address(first, (i + 1) % count, next, sizeof next);
        fd[i] = connect_from(addr);
        wait_first_list(fd[i]);
        set_nonblocking(fd[i]);
        size_t head = strlen("msg ") + strlen(next) + 1;
        len[i] = head + size;
        cmd[i] = malloc(len[i]);
        if (!cmd[i])
            fail("malloc");
        snprintf(cmd[i], head + 1, "msg %s ", next);
        // Text of its own: the server cannot share one copy among the queues.
        for (size_t k = head; k < len[i]; ++k)
            cmd[i][k] = (char)('a' + (k * 7 + (size_t)i * 13) % 26);
    }
    long long sent = 0, until = now_us() + 60000000LL;
    int cut = 0, busy = 1;
    char *dead = calloc((size_t)count, 1);
    while (busy && now_us() < until)
    {
        busy = 0;
        for (int i = 0; i < count; ++i)
        {
            if (dead[i] || done[i] >= (size_t)messages * len[i])
                continue;
            busy = 1;
            size_t at = done[i] % len[i];
            ssize_t n = send(fd[i], cmd[i] + at, len[i] - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
            {
                done[i] += (size_t)n;
                sent += n;
            }
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            {
                dead[i] = 1;
                ++cut;
            }
        }
        if (busy)
            usleep(1000);
    }
    printf("ring sent=%lld cut=%d\n", sent, cut);
    fflush(stdout);
    char line[64];
    if (fgets(line, sizeof line, stdin) == NULL)
    {
    }
    return 0;
}

static int amplify(const char *source, int count, int secs)
{
    int *fd = calloc((size_t)count, sizeof *fd);
    char *dead = calloc((size_t)count, 1);
    if (!fd || !dead)
        fail("malloc");
    for (int i = 0; i < count; ++i)
    {
        fd[i] = connect_from(source);
        wait_first_list(fd[i]);
        set_nonblocking(fd[i]);
    }
    char cmd[64], buf[65536];
    const int len = snprintf(cmd, sizeof cmd, "msg %s hi;", source);
    long long sent = 0, until = now_us() + secs * 1000000LL;
    int cut = 0;
    while (cut < count && now_us() < until)
    {
        for (int i = 0; i < count; ++i)
        {
            if (dead[i])
                continue;
            ssize_t n;
            while ((n = recv(fd[i], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            {
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                dead[i] = 1;
                ++cut;
                continue;
            }
            if (send(fd[i], cmd, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT) == len)
                ++sent;
        }
    }
    printf("amplify sent=%lld cut=%d\n", sent, cut);
    fflush(stdout);
    for (int i = 0; i < count; ++i)
        close(fd[i]);
    return 0;
}

int main(int argc, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(240);
    if (argc >= 6 && strcmp(argv[1], "churn") == 0)
    {
        g_port = atoi(argv[2]);
        return churn(atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    }
    if (argc >= 8 && strcmp(argv[1], "flood") == 0)
    {
        g_port = atoi(argv[2]);
        return flood(argv[3], argv[4], (size_t)atol(argv[5]), argv[6], atol(argv[7]));
    }
    if (argc >= 6 && strcmp(argv[1], "slow") == 0)
    {
        g_port = atoi(argv[2]);
        return slow(argv[3], atoi(argv[4]), atol(argv[5]));
    }
    if (argc >= 6 && strcmp(argv[1], "rejoin") == 0)
    {
        g_port = atoi(argv[2]);
        return rejoin(argv[3], atoi(argv[4]), atoi(argv[5]));
    }
    if (argc >= 6 && strcmp(argv[1], "arrivals") == 0)
    {
        g_port = atoi(argv[2]);
        return arrivals(argv[3], atoi(argv[4]), atoi(argv[5]));
    }
    if (argc >= 6 && strcmp(argv[1], "amplify") == 0)
    {
        g_port = atoi(argv[2]);
        return amplify(argv[3], atoi(argv[4]), atoi(argv[5]));
    }
    if (argc >= 7 && strcmp(argv[1], "ring") == 0)
    {
        g_port = atoi(argv[2]);
        return ring(argv[3], atoi(argv[4]), atoi(argv[5]), (size_t)atol(argv[6]));
    }
    if (argc >= 6 && strcmp(argv[1], "crowd") == 0)
    {
        g_port = atoi(argv[2]);
        return crowd(argv[3], atoi(argv[4]), atoi(argv[5]));
    }
    fprintf(stderr, "usage: quilletpeer churn PORT ROUNDS CLIENTS BATCH\n"
                    "       quilletpeer flood PORT SOURCE TARGET SIZE MODE COUNT\n"
                    "       quilletpeer slow PORT FIRST COUNT RATE\n"
                    "       quilletpeer rejoin PORT SOURCE SECS PARALLEL\n"
                    "       quilletpeer arrivals PORT FIRST COUNT SECS\n"
                    "       quilletpeer crowd PORT SOURCE MAX SECS\n");
    return 2;
}
