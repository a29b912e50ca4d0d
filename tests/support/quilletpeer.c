// quilletpeer: scripted messenger clients in a process of their own, for the
// reliability tests (a peer that vanishes, many clients that come and go).
// Every connection binds a 127.0.1.x source address and goes to 127.0.0.1.
//
//   quilletpeer churn PORT ROUNDS CLIENTS BATCH
//     Per round, after a line on stdin: CLIENTS clients in batches of BATCH.
//     A batch connects one at a time, each after the one before got its first
//     "list" (the listener's backlog is 5); then the batch leaves: even ones
//     send "bye" and close, odd ones close without it; in each half every
//     other close is a reset. Prints "done N" after round N.
//   quilletpeer flood PORT SOURCE TARGET SIZE MODE COUNT
//     Connects from SOURCE, waits for its first "list", prints "sending", then
//     sends "msg TARGET " + SIZE bytes, COUNT times. Then by MODE: "close" or
//     "reset" sends half a command more and closes (FIN) or resets (RST);
//     "kill" goes on sending until it is killed.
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
#include <sys/prctl.h>
#include <sys/socket.h>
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
    fprintf(stderr, "usage: quilletpeer churn PORT ROUNDS CLIENTS BATCH\n"
                    "       quilletpeer flood PORT SOURCE TARGET SIZE MODE COUNT\n");
    return 2;
}
