// floor: the least work a relay of the messenger protocol can do, as the
// yardstick for the real server. One thread, one level-triggered epoll set.
//
//   floor -o PORT [-a LISTEN_ADDRESS]      (default 127.0.0.1)
//
// - Listens with room for 5 waiting connections.
// - On each arrival, sends "list" + " " + address for every connection (newest
//   first) to every connection, the new one included.
// - Each read (at most 262144 bytes) is one command:
//   "bye" (exactly): closes that connection and sends the new list to the rest;
//   "msg" + any byte + target + " " + text: sends "msg " + sender + " " + text
//   to every connection whose address equals target (found through a hash
//   of the address: one chain per bucket, newest first), or to all for "all";
//   anything else is ignored. A peer's close drops the connection, no list.
// - Output the kernel cannot take at once waits in a per-connection buffer
//   (bounded; beyond it a text is dropped for that connection).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_READ 262144
#define BACKLOG 5
#define OUT_CAP (4 << 20)
#define BUCKETS 65536

typedef struct conn
{
    int fd;
    int alen;
    char addr[16];
    struct conn *prev, *next;
    struct conn *same; // the next older connection in this one's hash bucket
    char *out; // bytes the kernel has not taken yet
    size_t off, len, cap;
} conn_t;

static int epfd, lfd;
static conn_t *head; // newest first
static conn_t *bucket[BUCKETS];
static int nconn;
static char rbuf[MAX_READ + 1];
static char *wbuf; // the text being sent
static size_t wcap;

static unsigned bucket_of(const char *addr, size_t len)
{
    unsigned h = 2166136261u; // FNV-1a
    for (size_t i = 0; i < len; ++i)
        h = (h ^ (unsigned char)addr[i]) * 16777619u;
    return h % BUCKETS;
}

static void need_wbuf(size_t n)
{
    if (n > wcap)
    {
        wcap = n * 2;
        wbuf = realloc(wbuf, wcap);
        if (!wbuf)
            abort();
    }
}

static void set_events(conn_t *c, unsigned ev)
{
    struct epoll_event e = {.events = ev, .data.ptr = c};
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &e);
}

static void send_to(conn_t *c, const char *p, size_t n)
{
    if (c->len == 0)
    {
        ssize_t w = send(c->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w == (ssize_t)n)
            return;
        if (w < 0)
        {
            if (errno != EAGAIN)
                return; // a broken connection: its read end reports it
            w = 0;
        }
        p += w;
        n -= (size_t)w;
    }
    if (c->len + n > OUT_CAP)
        return;
    if (c->off + c->len + n > c->cap)
    {
        memmove(c->out, c->out + c->off, c->len);
        c->off = 0;
        if (c->len + n > c->cap)
        {
            c->cap = (c->len + n) * 2;
            c->out = realloc(c->out, c->cap);
            if (!c->out)
                abort();
        }
    }
    memcpy(c->out + c->off + c->len, p, n);
    if (c->len == 0)
        set_events(c, EPOLLIN | EPOLLOUT);
    c->len += n;
}

static void flush_out(conn_t *c)
{
    ssize_t w = send(c->fd, c->out + c->off, c->len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0)
    {
        if (errno == EAGAIN)
            return;
        w = (ssize_t)c->len; // broken: forget the output
    }
    c->off += (size_t)w;
    c->len -= (size_t)w;
    if (c->len == 0)
    {
        c->off = 0;
        set_events(c, EPOLLIN);
    }
}

static void send_list(void)
{
    need_wbuf(4 + (size_t)nconn * 16);
    size_t n = 4;
    memcpy(wbuf, "list", 4);
    for (conn_t *c = head; c; c = c->next)
    {
        wbuf[n++] = ' ';
        memcpy(wbuf + n, c->addr, (size_t)c->alen);
        n += (size_t)c->alen;
    }
    for (conn_t *c = head; c; c = c->next)
        send_to(c, wbuf, n);
}

static void drop(conn_t *c)
{
    close(c->fd);
    conn_t **at = &bucket[bucket_of(c->addr, (size_t)c->alen)];
    while (*at != c)
        at = &(*at)->same;
    *at = c->same;
    if (c->prev)
        c->prev->next = c->next;
    else
        head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    --nconn;
    free(c->out);
    free(c);
}

static void on_accept(void)
{
    for (;;)
    {
        struct sockaddr_in a;
        socklen_t al = sizeof a;
        int fd = accept4(lfd, (struct sockaddr *)&a, &al, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        conn_t *c = calloc(1, sizeof *c);
        c->fd = fd;
        inet_ntop(AF_INET, &a.sin_addr, c->addr, sizeof c->addr);
        c->alen = (int)strlen(c->addr);
        unsigned b = bucket_of(c->addr, (size_t)c->alen);
        c->same = bucket[b];
        bucket[b] = c;
        c->next = head;
        if (head)
            head->prev = c;
        head = c;
        ++nconn;
        struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e);
        send_list();
    }
}

static void on_read(conn_t *c)
{
    ssize_t n = recv(c->fd, rbuf, MAX_READ, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
    {
        drop(c);
        return;
    }
    if (n == 3 && memcmp(rbuf, "bye", 3) == 0)
    {
        drop(c);
        send_list();
        return;
    }
    if (n < 3 || memcmp(rbuf, "msg", 3) != 0)
        return;
    // Drop "msg" and the byte after it; the target runs to the first space.
    const char *rest = rbuf + (n > 4 ? 4 : n);
    size_t rlen = (size_t)(rbuf + n - rest);
    const char *sp = memchr(rest, ' ', rlen);
    if (!sp)
        return; // no space: empty target, nobody gets it
    size_t tlen = (size_t)(sp - rest);
    const char *text = sp + 1;
    size_t xlen = rlen - tlen - 1;
    need_wbuf(4 + (size_t)c->alen + 1 + xlen);
    size_t m = 0;
    memcpy(wbuf, "msg ", 4);
    m = 4;
    memcpy(wbuf + m, c->addr, (size_t)c->alen);
    m += (size_t)c->alen;
    wbuf[m++] = ' ';
    memcpy(wbuf + m, text, xlen);
    m += xlen;
    if (tlen == 3 && memcmp(rest, "all", 3) == 0)
    {
        for (conn_t *d = head; d; d = d->next)
            send_to(d, wbuf, m);
        return;
    }
    for (conn_t *d = bucket[bucket_of(rest, tlen)]; d; d = d->same)
        if ((size_t)d->alen == tlen && memcmp(d->addr, rest, tlen) == 0)
            send_to(d, wbuf, m);
}

int main(int argc, char **argv)
{
    const char *addr = "127.0.0.1";
    int port = 0, opt;
    while ((opt = getopt(argc, argv, "o:a:")) != -1)
    {
        if (opt == 'o')
            port = atoi(optarg);
        else if (opt == 'a')
            addr = optarg;
        else
            port = -1;
    }
    if (port <= 0 || port > 65535)
    {
        fprintf(stderr, "usage: floor -o PORT [-a LISTEN_ADDRESS]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
    {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1 || bind(lfd, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        listen(lfd, BACKLOG) != 0)
    {
        fprintf(stderr, "floor: cannot listen on %s:%d: %s\n", addr, port, strerror(errno));
        return 1;
    }
    epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event le = {.events = EPOLLIN, .data.ptr = NULL};
    epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &le);
    printf("ready\n");
    fflush(stdout);

    struct epoll_event evs[256];
    for (;;)
    {
        int k = epoll_wait(epfd, evs, 256, -1);
        for (int i = 0; i < k; ++i)
        {
            conn_t *c = evs[i].data.ptr;
            if (!c)
            {
                on_accept();
                continue;
            }
            // One event per connection per batch, and only its own read
            // drops it: c is alive here.
            if (evs[i].events & EPOLLOUT)
                flush_out(c);
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                on_read(c);
        }
    }
}
