// loadgen: load generator for the relay benchmark. One thread, one epoll set.
//
//   loadgen -m pingpong -o PORT [-n PAIRS] [-i IDLE] [-t SECS] [-w SECS] [-s BYTES] [-p PID] [-P quillet|irc]
//   loadgen -m storm    -o PORT [-n CLIENTS] [-H SECS] [-p PID] [-P quillet|irc]
//   loadgen -m fanout   -o PORT [-n CLIENTS] [-t SECS] [-w SECS] [-s BYTES] [-p PID]
//
// Every client socket binds its own loopback source address (127.0.1.100 to
// 127.0.1.254, then 127.0.2.100 and so on), because the relay knows a client
// only by its address. The last octet is always three digits, so no address
// is a text prefix of another and a cut-off address never parses as a valid one.
// Clients connect one at a time: the next one starts after the previous got its
// first bytes (the relay keeps only a short accept backlog).
//
// pingpong: once every client holds a roster naming all of them (IRC: is
// registered), pair i bounces one message through the relay: A sends it to B,
// B answers A; one message in flight per connection, so every read is one
// message. Prints round trips per second, p50/p99 round-trip latency and the
// relay's CPU time per round trip (utime+stime of PID over the measured window).
// With -i, IDLE more clients connect after the pairs and stay silent: they are
// in every roster and in the relay's connection table, and get nothing else.
//
// fanout (quillet only): the first client sends "msg all" and sends the next
// once every client, itself included, has read it; one message in flight.
// A round trip is one such round: N messages sent by the relay.
//
// storm: connects N clients and reports the time from the first connect until
// the last one holds a roster naming all N (IRC: until all N are registered;
// IRC has no roster). Then holds the idle connections and reports the relay's
// RSS per idle connection.
//
// Results go to stdout as key=value lines; errors to stderr, exit status 2.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_READ 262144
#define PER_OCTET 155 // last octets 100..254
#define HIST_US 1000000

enum
{
    P_QUILLET,
    P_IRC
};
enum
{
    M_PINGPONG,
    M_STORM,
    M_FANOUT
};

typedef struct
{
    int fd;
    int connected; // TCP handshake done
    int got_first; // first bytes from the server arrived
    int full;      // holds the complete roster (IRC: registered)
    char addr[16];
    int alen;
    char nick[16];
    int nlen;
    char *carry; // quillet: the latest roster seen, maybe still incomplete
    int clen, ccap;
    char *line; // irc: bytes of a line not yet complete
    int llen, lcap;
    int peer;   // pingpong partner
    int pinger; // starts each round trip
    char *out;  // pingpong message, prebuilt
    int outlen;
    int64_t sent_ns;
    int64_t connect_ns; // connect started
    int64_t first_ns;   // first bytes arrived
    int inflight;
} client_t;

static int proto = P_QUILLET, mode = M_PINGPONG;
static const char *host = "127.0.0.1";
static int port = 0, nclients = 0, npaired = 0, nidle = 0, payload = 32;
static double run_s = 10, warm_s = 1, hold_s = 2, limit_s = 120;
static pid_t spid = 0;

static client_t *cl;
static int epfd;
static char rbuf[MAX_READ + 1];
static int roster_phase; // the last connect has started: rosters may now name everyone
static int nfull;
static int newest = -1; // the client connecting now
static int *seen, seen_gen;
static int maxroster;

// pingpong state
static int pp_running, pp_measuring, pp_stopped;
static int fanout_got; // clients that have read this round's message
static int64_t rt_count, bad_count;
static uint32_t *hist;
static int64_t hist_over, rt_max_us;
static double rt_sum_us;

static void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("loadgen: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    printf("error=1\n");
    exit(2);
}

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void client_addr(int i, char *out)
{
    snprintf(out, 16, "127.0.%d.%d", 1 + (i / PER_OCTET) % 254, 100 + i % PER_OCTET);
}

// Index of a client address, or -1.
static int addr_index(const char *s, int len)
{
    char tmp[20];
    if (len < 11 || len > 15)
        return -1;
    memcpy(tmp, s, len);
    tmp[len] = 0;
    int a, b, c, d, used = 0;
    if (sscanf(tmp, "%d.%d.%d.%d%n", &a, &b, &c, &d, &used) != 4 || used != len)
        return -1;
    if (a != 127 || b != 0 || c < 1 || d < 100 || d > 254)
        return -1;
    int i = (c - 1) * PER_OCTET + (d - 100);
    return i < nclients ? i : -1;
}

// ---- /proc readings of the server --------------------------------------------

static double proc_cpu_s(void)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)spid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    // fields after ")": state(3) ... utime(14) stime(15)
    unsigned long long ut = 0, st = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
        return -1;
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

static long proc_status_kb(const char *key)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)spid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    long v = -1;
    size_t kl = strlen(key);
    while (fgets(line, sizeof line, f))
        if (!strncmp(line, key, kl) && line[kl] == ':')
        {
            v = atol(line + kl + 1);
            break;
        }
    fclose(f);
    return v;
}

static int cmp_i64(const void *a, const void *b)
{
    int64_t x = *(const int64_t *)a, y = *(const int64_t *)b;
    return x < y ? -1 : x > y;
}

// CPU time of this generator, user and system.
static double self_cpu_s(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- sockets -------------------------------------------------------------------

static void send_all(client_t *c, const char *data, int len)
{
    ssize_t w = send(c->fd, data, (size_t)len, MSG_NOSIGNAL);
    if (w != len)
        fail("send on client %s: %s", c->addr, w < 0 ? strerror(errno) : "short write");
}

static void start_connect(int i)
{
    client_t *c = &cl[i];
    c->connect_ns = now_ns();
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0)
        fail("socket: %s", strerror(errno));
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in src = {.sin_family = AF_INET};
    inet_pton(AF_INET, c->addr, &src.sin_addr);
    if (bind(c->fd, (struct sockaddr *)&src, sizeof src) != 0)
        fail("bind %s: %s", c->addr, strerror(errno));
    struct sockaddr_in dst = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    inet_pton(AF_INET, host, &dst.sin_addr);
    if (connect(c->fd, (struct sockaddr *)&dst, sizeof dst) != 0 && errno != EINPROGRESS)
        fail("connect from %s: %s", c->addr, strerror(errno));
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.u32 = (uint32_t)i};
    epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev);
}

static void on_connected(client_t *c, int i)
{
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err)
        fail("connect from %s: %s", c->addr, strerror(err));
    c->connected = 1;
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
    if (proto == P_IRC)
    {
        // The PING is answered at once (451, not registered yet): the first
        // bytes that pace the connects. Registration itself may wait for a
        // timer of the server (InspIRCd completes it once a second).
        char reg[128];
        int n =
            snprintf(reg, sizeof reg, "NICK %s\r\nUSER %s 0 * :%s\r\nPING :%s\r\n", c->nick, c->nick, c->nick, c->nick);
        send_all(c, reg, n);
    }
}

// ---- roster tracking (quillet) -------------------------------------------------

static void carry_set(client_t *c, const char *data, int len, int append)
{
    if (!append)
        c->clen = 0;
    if (c->clen + len > maxroster) // longer than any roster: not one
        len = maxroster - c->clen;
    if (len <= 0)
        return;
    if (c->clen + len > c->ccap)
    {
        c->ccap = c->clen + len;
        c->carry = realloc(c->carry, (size_t)c->ccap);
    }
    memcpy(c->carry + c->clen, data, (size_t)len);
    c->clen += len;
}

// True when the carried roster names every client exactly once.
static int roster_complete(client_t *c)
{
    if (c->clen < 4 || memcmp(c->carry, "list", 4) != 0)
        return 0;
    ++seen_gen;
    int count = 0, pos = 4;
    while (pos < c->clen)
    {
        if (c->carry[pos] != ' ')
            return 0;
        int start = ++pos;
        while (pos < c->clen && c->carry[pos] != ' ')
            ++pos;
        int idx = addr_index(c->carry + start, pos - start);
        if (idx < 0 || seen[idx] == seen_gen)
            return 0;
        seen[idx] = seen_gen;
        ++count;
    }
    return count == nclients;
}

static void roster_feed(client_t *c, const char *data, int n)
{
    int p = -1;
    for (int i = n - 4; i >= 0; --i)
        if (data[i] == 'l' && memcmp(data + i, "list", 4) == 0)
        {
            p = i;
            break;
        }
    if (p >= 0)
        carry_set(c, data + p, n - p, 0);
    else if (c->clen > 0)
        carry_set(c, data, n, 1);
    else
        return;
    if (roster_complete(c))
    {
        c->full = 1;
        ++nfull;
    }
}

// ---- ping-pong -----------------------------------------------------------------

static void record_rt(int64_t ns)
{
    int64_t us = ns / 1000;
    ++rt_count;
    rt_sum_us += (double)ns / 1000.0;
    if (us > rt_max_us)
        rt_max_us = us;
    if (us >= HIST_US)
        ++hist_over;
    else
        ++hist[us];
}

// fanout: one more client has this round's message.
static void on_fanout(void)
{
    if (++fanout_got < nclients)
        return;
    fanout_got = 0;
    client_t *c = &cl[0];
    int64_t t = now_ns();
    if (pp_measuring)
        record_rt(t - c->sent_ns);
    c->inflight = 0;
    if (!pp_stopped)
    {
        c->sent_ns = t;
        c->inflight = 1;
        send_all(c, c->out, c->outlen);
    }
}

static void on_message(client_t *c)
{
    if (!pp_running)
        return;
    if (c->pinger)
    {
        if (!c->inflight)
        {
            ++bad_count;
            return;
        }
        int64_t t = now_ns();
        if (pp_measuring)
            record_rt(t - c->sent_ns);
        c->inflight = 0;
        if (!pp_stopped)
        {
            c->sent_ns = t;
            c->inflight = 1;
            send_all(c, c->out, c->outlen);
        }
    }
    else
        send_all(c, c->out, c->outlen);
}

// ---- IRC lines -------------------------------------------------------------------

static void irc_line(client_t *c, char *s, int len)
{
    if (len >= 5 && !memcmp(s, "PING ", 5))
    {
        char pong[600];
        int n = snprintf(pong, sizeof pong, "PONG %.*s\r\n", len - 5 > 500 ? 500 : len - 5, s + 5);
        send_all(c, pong, n);
        return;
    }
    // ":prefix COMMAND params"
    int i = 0;
    if (len > 0 && s[0] == ':')
    {
        while (i < len && s[i] != ' ')
            ++i;
        ++i;
    }
    if (i >= len)
        return;
    char *cmd = s + i;
    int rest = len - i;
    if (rest >= 8 && !memcmp(cmd, "PRIVMSG ", 8))
    {
        on_message(c);
        return;
    }
    if (rest >= 4 && !memcmp(cmd, "001 ", 4))
    {
        if (!c->full)
        {
            c->full = 1;
            ++nfull;
        }
        return;
    }
    // ERROR or an error numeric, but for 422 (no message of the day) and 451
    // (the answer to the pacing PING).
    if ((rest >= 6 && !memcmp(cmd, "ERROR ", 6)) || (rest >= 4 && (cmd[0] == '4' || cmd[0] == '5') && cmd[3] == ' ' &&
                                                     memcmp(cmd, "422", 3) != 0 && memcmp(cmd, "451", 3) != 0))
        fail("client %s got: %.*s", c->nick, len > 300 ? 300 : len, s);
}

static void irc_feed(client_t *c, const char *data, int n)
{
    if (c->llen + n > c->lcap)
    {
        c->lcap = c->llen + n + 512;
        c->line = realloc(c->line, (size_t)c->lcap);
    }
    memcpy(c->line + c->llen, data, (size_t)n);
    c->llen += n;
    int start = 0;
    for (int i = 0; i < c->llen; ++i)
        if (c->line[i] == '\n')
        {
            int end = i;
            if (end > start && c->line[end - 1] == '\r')
                --end;
            irc_line(c, c->line + start, end - start);
            start = i + 1;
        }
    if (start > 0)
    {
        memmove(c->line, c->line + start, (size_t)(c->llen - start));
        c->llen -= start;
    }
}

// ---- event loop --------------------------------------------------------------------

static void on_readable(client_t *c)
{
    // Rosters before the last arrival cannot name everyone: the kernel
    // discards them without copying (MSG_TRUNC on TCP), to keep the
    // generator's share of a storm small.
    int discard = proto == P_QUILLET && !pp_running && !roster_phase;
    ssize_t n = recv(c->fd, rbuf, MAX_READ, discard ? MSG_TRUNC : 0);
    if (n == 0)
        fail("the server closed client %s", c->addr);
    if (n < 0)
    {
        if (errno == EAGAIN || errno == EINTR)
            return;
        fail("recv on client %s: %s", c->addr, strerror(errno));
    }
    if (!c->got_first)
    {
        c->got_first = 1;
        c->first_ns = now_ns();
    }
    if (proto == P_IRC)
    {
        irc_feed(c, rbuf, (int)n);
        return;
    }
    if (pp_running)
    {
        // One message in flight per connection: the read is exactly one relayed "msg".
        int expect = mode == M_FANOUT ? 4 + cl[0].alen + 1 + payload : c->outlen;
        if (n != expect || memcmp(rbuf, "msg ", 4) != 0 ||
            memcmp(rbuf + 4, cl[c->peer].addr, (size_t)cl[c->peer].alen) != 0)
            ++bad_count;
        if (mode == M_FANOUT)
            on_fanout();
        else
            on_message(c);
    }
    else if (roster_phase && !c->full)
        roster_feed(c, rbuf, (int)n);
}

// Serves events for at most timeout_ms.
static void poll_once(int timeout_ms)
{
    struct epoll_event evs[256];
    int k = epoll_wait(epfd, evs, 256, timeout_ms);
    if (k < 0)
    {
        if (errno == EINTR)
            return;
        fail("epoll_wait: %s", strerror(errno));
    }
    // The arrival in progress first: the next connect waits for it.
    for (int e = 0; e < k; ++e)
        if ((int)evs[e].data.u32 == newest && e > 0)
        {
            struct epoll_event t = evs[0];
            evs[0] = evs[e];
            evs[e] = t;
            break;
        }
    for (int e = 0; e < k; ++e)
    {
        int i = (int)evs[e].data.u32;
        client_t *c = &cl[i];
        if (!c->connected)
        {
            if (evs[e].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))
                on_connected(c, i);
            continue;
        }
        if (evs[e].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
            on_readable(c);
    }
}

// Connects every client in turn; each next one after the previous got its first
// bytes. Returns when all hold the full roster (IRC: are registered).
static void connect_all(int64_t t0)
{
    int64_t deadline = t0 + (int64_t)(limit_s * 1e9);
    int next = 0;
    while (nfull < nclients)
    {
        if (next < nclients && (next == 0 || cl[next - 1].got_first))
        {
            if (next == nclients - 1)
                roster_phase = 1;
            newest = next;
            start_connect(next++);
        }
        poll_once(20);
        if (now_ns() > deadline)
            fail("timeout after %.0f s: %d of %d connected, %d of %d %s", limit_s, next, nclients, nfull, nclients,
                 proto == P_IRC ? "registered" : "hold the full roster");
    }
}

static void usage(void)
{
    fprintf(stderr, "usage: loadgen -m pingpong|storm|fanout -o PORT [-h HOST] [-n N] [-i IDLE] [-P quillet|irc] [-t SECS] [-w SECS]\n"
                    "               [-s PAYLOAD] [-p SERVER_PID] [-H HOLD_SECS] [-T LIMIT_SECS]\n"
                    "  pingpong: -n is the number of pairs, -i of idle clients besides them; storm, fanout: -n is the number of clients\n");
    exit(2);
}

int main(int argc, char **argv)
{
    int opt, n = 0;
    while ((opt = getopt(argc, argv, "m:h:o:n:i:P:t:w:s:p:H:T:")) != -1)
    {
        switch (opt)
        {
        case 'm':
            if (!strcmp(optarg, "pingpong"))
                mode = M_PINGPONG;
            else if (!strcmp(optarg, "storm"))
                mode = M_STORM;
            else if (!strcmp(optarg, "fanout"))
                mode = M_FANOUT;
            else
                usage();
            break;
        case 'h':
            host = optarg;
            break;
        case 'o':
            port = atoi(optarg);
            break;
        case 'n':
            n = atoi(optarg);
            break;
        case 'i':
            nidle = atoi(optarg);
            break;
        case 'P':
            if (!strcmp(optarg, "quillet"))
                proto = P_QUILLET;
            else if (!strcmp(optarg, "irc"))
                proto = P_IRC;
            else
                usage();
            break;
        case 't':
            run_s = atof(optarg);
            break;
        case 'w':
            warm_s = atof(optarg);
            break;
        case 's':
            payload = atoi(optarg);
            break;
        case 'p':
            spid = (pid_t)atoi(optarg);
            break;
        case 'H':
            hold_s = atof(optarg);
            break;
        case 'T':
            limit_s = atof(optarg);
            break;
        default:
            usage();
        }
    }
    if (port <= 0 || n <= 0 || nidle < 0 || (nidle > 0 && mode != M_PINGPONG) || payload < 1 || payload > 4096 ||
        (mode == M_FANOUT && proto != P_QUILLET))
        usage();
    npaired = mode == M_PINGPONG ? 2 * n : 0;
    nclients = mode == M_PINGPONG ? npaired + nidle : n;
    if (nclients > 254 * PER_OCTET)
        fail("at most %d clients", 254 * PER_OCTET);
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, NULL, _IOLBF, 0);

    // Room for every client socket.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < (rlim_t)nclients + 64)
    {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < (rlim_t)nclients + 64)
            fail("fd limit %llu is too low for %d clients (raise ulimit -n)", (unsigned long long)rl.rlim_cur,
                 nclients);
    }

    cl = calloc((size_t)nclients, sizeof *cl);
    seen = calloc((size_t)nclients, sizeof *seen);
    hist = calloc(HIST_US, sizeof *hist);
    maxroster = 4 + 16 * nclients + 16;
    for (int i = 0; i < nclients; ++i)
    {
        client_addr(i, cl[i].addr);
        cl[i].alen = (int)strlen(cl[i].addr);
        cl[i].nlen = snprintf(cl[i].nick, sizeof cl[i].nick, "b%d", i);
        cl[i].fd = -1;
    }
    epfd = epoll_create1(EPOLL_CLOEXEC);

    const char *pname = proto == P_IRC ? "irc" : "quillet";
    long rss0 = spid ? proc_status_kb("VmRSS") : -1;
    double scpu0 = spid ? proc_cpu_s() : -1;
    int64_t t0 = now_ns();
    connect_all(t0);
    int64_t t_ready = now_ns();

    if (mode == M_STORM)
    {
        double storm = (double)(t_ready - t0) / 1e9;
        double scpu1 = spid ? proc_cpu_s() : -1;
        printf("proto=%s\nmode=storm\nclients=%d\n", pname, nclients);
        printf("storm_s=%.3f\n", storm);
        if (scpu0 >= 0 && scpu1 >= 0)
            printf("storm_server_cpu_s=%.2f\n", scpu1 - scpu0);
        printf("loadgen_cpu_s=%.2f\n", self_cpu_s());
        // How long each arrival waited for its first bytes (the roster).
        int64_t *wait = malloc(sizeof *wait * (size_t)nclients);
        for (int i = 0; i < nclients; ++i)
            wait[i] = cl[i].first_ns - cl[i].connect_ns;
        qsort(wait, (size_t)nclients, sizeof *wait, cmp_i64);
        printf("arrival_p50_us=%lld\narrival_p99_us=%lld\narrival_max_us=%lld\n",
               (long long)(wait[nclients / 2] / 1000), (long long)(wait[nclients * 99 / 100] / 1000),
               (long long)(wait[nclients - 1] / 1000));
        free(wait);
        printf("storm_means=%s\n",
               proto == P_IRC ? "all registered (IRC has no roster)" : "the last client holds a roster naming all");
        // Idle connections: let the relay settle, then weigh it.
        int64_t hold_end = now_ns() + (int64_t)(hold_s * 1e9);
        while (now_ns() < hold_end)
            poll_once(50);
        if (spid)
        {
            long rss1 = proc_status_kb("VmRSS");
            printf("rss0_kb=%ld\nrss_idle_kb=%ld\n", rss0, rss1);
            if (rss0 >= 0 && rss1 >= 0)
                printf("idle_bytes_per_conn=%.0f\n", (double)(rss1 - rss0) * 1024.0 / nclients);
            printf("vmhwm_kb=%ld\n", proc_status_kb("VmHWM"));
        }
        fprintf(stderr, "storm: %d %s clients in %.3f s (%s)\n", nclients, pname, storm,
                proto == P_IRC ? "until all registered; IRC has no roster" : "until the last holds the full roster");
        return 0;
    }

    if (mode == M_FANOUT)
    {
        // The first client sends to all; what each one reads names it.
        client_t *c = &cl[0];
        c->out = malloc((size_t)payload + 64);
        c->outlen = sprintf(c->out, "msg all ");
        memset(c->out + c->outlen, 'x', (size_t)payload);
        c->outlen += payload;
        for (int i = 0; i < nclients; ++i)
            cl[i].peer = 0;
        // What arrives: "msg " + the sender's address + " " + the payload.
        npaired = 1;
    }
    // Pairs: client 2i pings client 2i+1; the idle ones come after them.
    for (int i = 0; mode == M_PINGPONG && i < npaired; ++i)
    {
        client_t *c = &cl[i];
        c->peer = i ^ 1;
        c->pinger = (i & 1) == 0;
        client_t *p = &cl[c->peer];
        c->out = malloc((size_t)payload + 64);
        if (proto == P_IRC)
            c->outlen = sprintf(c->out, "PRIVMSG %s :", p->nick);
        else
            c->outlen = sprintf(c->out, "msg %s ", p->addr);
        memset(c->out + c->outlen, 'x', (size_t)payload);
        c->outlen += payload;
        if (proto == P_IRC)
        {
            memcpy(c->out + c->outlen, "\r\n", 2);
            c->outlen += 2;
        }
    }
    pp_running = 1;
    int64_t start = now_ns();
    for (int i = 0; i < npaired; i += 2)
    {
        cl[i].sent_ns = start;
        cl[i].inflight = 1;
        send_all(&cl[i], cl[i].out, cl[i].outlen);
    }
    int64_t warm_end = start + (int64_t)(warm_s * 1e9);
    int64_t end = warm_end + (int64_t)(run_s * 1e9);
    double cpu0 = -1, cpu1 = -1, gen0 = 0, gen1 = 0;
    int64_t m0 = 0, m1 = 0;
    for (;;)
    {
        poll_once(5);
        int64_t t = now_ns();
        if (!pp_measuring && t >= warm_end)
        {
            cpu0 = spid ? proc_cpu_s() : -1;
            gen0 = self_cpu_s();
            m0 = now_ns();
            pp_measuring = 1;
        }
        if (pp_measuring && t >= end)
        {
            m1 = now_ns();
            cpu1 = spid ? proc_cpu_s() : -1;
            gen1 = self_cpu_s();
            pp_measuring = 0;
            pp_stopped = 1;
            break;
        }
    }
    // Let the messages in flight come home (not counted), bounded.
    int64_t drain_end = now_ns() + 2000000000LL;
    for (;;)
    {
        int inflight = 0;
        for (int i = 0; i < npaired; i += 2)
            inflight += cl[i].inflight;
        if (!inflight || now_ns() > drain_end)
            break;
        poll_once(20);
    }
    double secs = (double)(m1 - m0) / 1e9;
    int64_t p50 = -1, p99 = -1, acc = 0;
    for (int us = 0; us < HIST_US && (p50 < 0 || p99 < 0); ++us)
    {
        acc += hist[us];
        if (p50 < 0 && acc * 2 >= rt_count)
            p50 = us;
        if (p99 < 0 && acc * 100 >= rt_count * 99)
            p99 = us;
    }
    if (p50 < 0)
        p50 = HIST_US;
    if (p99 < 0)
        p99 = HIST_US;
    printf("proto=%s\nmode=%s\npairs=%d\nidle=%d\nsecs=%.3f\n", pname, mode == M_FANOUT ? "fanout" : "pingpong", n, nidle, secs);
    printf("setup_s=%.3f\n", (double)(t_ready - t0) / 1e9);
    printf("round_trips=%lld\n", (long long)rt_count);
    printf("rt_per_s=%.1f\n", rt_count / secs);
    printf("p50_us=%lld\np99_us=%lld\nmax_us=%lld\nmean_us=%.1f\n", (long long)p50, (long long)p99,
           (long long)rt_max_us, rt_count ? rt_sum_us / (double)rt_count : 0.0);
    printf("bad_reads=%lld\n", (long long)bad_count);
    printf("loadgen_cpu_s=%.2f\n", gen1 - gen0);
    if (spid && cpu0 >= 0 && cpu1 >= 0 && rt_count > 0)
    {
        printf("server_cpu_s=%.3f\n", cpu1 - cpu0);
        printf("server_cpu_us_per_rt=%.2f\n", (cpu1 - cpu0) * 1e6 / (double)rt_count);
        printf("vmhwm_kb=%ld\nrss_kb=%ld\n", proc_status_kb("VmHWM"), proc_status_kb("VmRSS"));
    }
    fprintf(stderr, "%s: %d %s %s, %.0f round trips/s, p50 %lld us, p99 %lld us\n", mode == M_FANOUT ? "fanout" : "pingpong", n, pname, mode == M_FANOUT ? "clients" : "pairs", rt_count / secs,
            (long long)p50, (long long)p99);
    return 0;
}
