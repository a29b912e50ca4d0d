// xprobe: watches a program's window on the X display, for bench/clientvs.sh.
// Every wait is bounded by TIMEOUT_MS; a wait that runs out exits 1.
//
//   xprobe start TIMEOUT_MS NAME PROGRAM [ARGS...]
//     Starts PROGRAM and waits until a window whose name holds NAME is mapped
//     and drawn: its pixels are not all one colour and then stay as they are
//     for 300 ms. Prints "pid P window W ms T", T from the start to the last
//     change. The program is left running, its output on
//     the probe's stderr.
//   xprobe settle WINDOW TIMEOUT_MS
//     Waits until the window's image has not changed for 300 ms.
//   xprobe grab WINDOW FILE
//     Writes the window's image to FILE.
//   xprobe waitsame WINDOW FILE X Y W H TIMEOUT_MS
//     Waits until the rectangle of the window looks as it did in FILE (a grab
//     of that window); prints "same T", T in ms from the start of the wait.
//   xprobe keyregion WINDOW TIMEOUT_MS
//     Types "x" and a BackSpace into the focused field and prints the
//     rectangle that changed, "X Y W H".
//   xprobe keys WINDOW X Y W H COUNT INTERVAL_MS
//     COUNT times, INTERVAL_MS apart: types "x" or a BackSpace (in turn) and
//     times how long until the text in the rectangle changes: a change wider
//     than a text cursor, so the cursor's blinking does not count. Prints
//     "keys n=N median=M p90=P max=X" in ms (a key not seen within 2 s counts 2000).
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static Display *g_display;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void pause_ms(double ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
    nanosleep(&t, NULL);
}

static int ignore_errors(Display *d, XErrorEvent *e)
{
    (void)d;
    (void)e;
    return 0;
}

// The window's pixels (or a rectangle of them) as 32-bit values, or NULL when it is not viewable.
static unsigned *grab(Window w, int x, int y, int width, int height, int *outW, int *outH)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(g_display, w, &a) || a.map_state != IsViewable)
        return NULL;
    if (width <= 0)
    {
        x = y = 0;
        width = a.width;
        height = a.height;
    }
    if (x + width > a.width)
        width = a.width - x;
    if (y + height > a.height)
        height = a.height - y;
    if (width <= 0 || height <= 0)
        return NULL;
    XImage *image = XGetImage(g_display, w, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    if (!image)
        return NULL;
    unsigned *pixels = malloc(sizeof(unsigned) * (size_t)width * (size_t)height);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            pixels[r * width + c] = (unsigned)XGetPixel(image, c, r) & 0xffffffu;
    XDestroyImage(image);
    *outW = width;
    *outH = height;
    return pixels;
}

// The bounding box of the pixels that differ; returns 0 when none do.
static int diff_box(const unsigned *a, const unsigned *b, int w, int h, int *x0, int *y0, int *x1, int *y1)
{
    *x0 = w;
    *y0 = h;
    *x1 = *y1 = -1;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (a[r * w + c] != b[r * w + c])
            {
                if (c < *x0)
                    *x0 = c;
                if (c > *x1)
                    *x1 = c;
                if (r < *y0)
                    *y0 = r;
                if (r > *y1)
                    *y1 = r;
            }
    return *x1 >= 0;
}

static Window find_named(Window w, const char *name)
{
    char *title = NULL;
    XWindowAttributes a;
    if (XFetchName(g_display, w, &title) && title)
    {
        const int hit = strstr(title, name) != NULL;
        XFree(title);
        if (hit && XGetWindowAttributes(g_display, w, &a) && a.map_state == IsViewable)
            return w;
    }
    Window root, parent, *children = NULL;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(g_display, w, &root, &parent, &children, &n))
    {
        for (unsigned i = 0; i < n && !found; ++i)
            found = find_named(children[i], name);
        if (children)
            XFree(children);
    }
    return found;
}

static int drawn(Window w)
{
    int width, height;
    unsigned *p = grab(w, 0, 0, 0, 0, &width, &height);
    if (!p)
        return 0;
    int varied = 0;
    for (int i = 1; i < width * height && !varied; ++i)
        varied = p[i] != p[0];
    free(p);
    return varied;
}

static void key(KeySym sym)
{
    const KeyCode code = XKeysymToKeycode(g_display, sym);
    XTestFakeKeyEvent(g_display, code, True, 0);
    XTestFakeKeyEvent(g_display, code, False, 0);
    XFlush(g_display);
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
    alarm(900);
    g_display = XOpenDisplay(NULL);
    if (!g_display || argc < 3)
    {
        fprintf(stderr, "xprobe: no display, or no command\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    const char *what = argv[1];
    if (strcmp(what, "start") == 0 && argc >= 5)
    {
        const double start = now_ms();
        const double limit = atof(argv[2]);
        const pid_t pid = fork();
        if (pid == 0)
        {
            // The program's output goes where the probe's errors go, so a
            // caller that reads the probe's line is not held by the program.
            dup2(2, 1);
            execvp(argv[4], argv + 4);
            _exit(127);
        }
        Window w = 0;
        unsigned *last = NULL;
        int lw = 0, lh = 0;
        double changed = 0;
        for (;;)
        {
            if (!w)
                w = find_named(DefaultRootWindow(g_display), argv[3]);
            if (w && drawn(w))
            {
                // Drawn once it stays as it is: the time of its last change.
                int gw, gh;
                unsigned *p = grab(w, 0, 0, 0, 0, &gw, &gh);
                if (!p || !last || gw != lw || gh != lh || memcmp(p, last, sizeof(unsigned) * (size_t)gw * gh))
                    changed = now_ms();
                free(last);
                last = p;
                lw = gw;
                lh = gh;
                if (now_ms() - changed >= 300)
                {
                    printf("pid %d window %lu ms %.1f\n", (int)pid, (unsigned long)w, changed - start);
                    return 0;
                }
            }
            if (now_ms() - start > limit)
                break;
            pause_ms(2);
        }
        fprintf(stderr, "xprobe: no drawn window named \"%s\" within %s ms\n", argv[3], argv[2]);
        kill(pid, SIGTERM);
        return 1;
    }
    const Window w = (Window)strtoul(argv[2], NULL, 0);
    int width, height, w2, h2;
    if (strcmp(what, "settle") == 0 && argc == 4)
    {
        const double start = now_ms();
        unsigned *last = grab(w, 0, 0, 0, 0, &width, &height);
        double since = now_ms();
        while (now_ms() - start < atof(argv[3]))
        {
            pause_ms(20);
            unsigned *p = grab(w, 0, 0, 0, 0, &w2, &h2);
            if (!p || !last || w2 != width || h2 != height || memcmp(p, last, sizeof(unsigned) * (size_t)w2 * h2))
                since = now_ms();
            free(last);
            last = p;
            width = w2;
            height = h2;
            if (now_ms() - since >= 300)
                return 0;
        }
        fprintf(stderr, "xprobe: the window did not settle\n");
        return 1;
    }
    if (strcmp(what, "grab") == 0 && argc == 4)
    {
        unsigned *p = grab(w, 0, 0, 0, 0, &width, &height);
        FILE *f = p ? fopen(argv[3], "wb") : NULL;
        if (!f || fwrite(&width, sizeof width, 1, f) != 1 || fwrite(&height, sizeof height, 1, f) != 1 ||
            fwrite(p, sizeof(unsigned), (size_t)width * height, f) != (size_t)width * height || fclose(f) != 0)
        {
            fprintf(stderr, "xprobe: cannot grab the window into %s\n", argv[3]);
            return 1;
        }
        return 0;
    }
    if (strcmp(what, "waitsame") == 0 && argc == 9)
    {
        FILE *f = fopen(argv[3], "rb");
        int fw = 0, fh = 0;
        if (!f || fread(&fw, sizeof fw, 1, f) != 1 || fread(&fh, sizeof fh, 1, f) != 1)
            return 1;
        unsigned *ref = malloc(sizeof(unsigned) * (size_t)fw * fh);
        if (fread(ref, sizeof(unsigned), (size_t)fw * fh, f) != (size_t)fw * fh)
            return 1;
        fclose(f);
        const int x = atoi(argv[4]), y = atoi(argv[5]), rw = atoi(argv[6]), rh = atoi(argv[7]);
        const double start = now_ms();
        while (now_ms() - start < atof(argv[8]))
        {
            unsigned *p = grab(w, x, y, rw, rh, &w2, &h2);
            int same = p != NULL && x + w2 <= fw && y + h2 <= fh;
            for (int r = 0; same && r < h2; ++r)
                same = memcmp(p + r * w2, ref + (y + r) * fw + x, sizeof(unsigned) * (size_t)w2) == 0;
            free(p);
            if (same)
            {
                printf("same %.1f\n", now_ms() - start);
                return 0;
            }
            pause_ms(1);
        }
        fprintf(stderr, "xprobe: the window did not come back to its look within %s ms\n", argv[8]);
        // What it looks like instead, beside the file, for a look at what differs.
        char path[4096];
        snprintf(path, sizeof path, "%s.last", argv[3]);
        unsigned *p = grab(w, 0, 0, 0, 0, &w2, &h2);
        FILE *last = p ? fopen(path, "wb") : NULL;
        if (last)
        {
            fwrite(&w2, sizeof w2, 1, last);
            fwrite(&h2, sizeof h2, 1, last);
            fwrite(p, sizeof(unsigned), (size_t)w2 * h2, last);
            fclose(last);
        }
        return 1;
    }
    if (strcmp(what, "keyregion") == 0 && argc == 4)
    {
        unsigned *before = grab(w, 0, 0, 0, 0, &width, &height);
        const double start = now_ms();
        key(XK_x);
        while (before && now_ms() - start < atof(argv[3]))
        {
            pause_ms(20);
            unsigned *p = grab(w, 0, 0, 0, 0, &w2, &h2);
            int x0, y0, x1, y1;
            if (p && w2 == width && h2 == height && diff_box(before, p, width, height, &x0, &y0, &x1, &y1) &&
                x1 - x0 > 3)
            {
                key(XK_BackSpace);
                printf("%d %d %d %d\n", x0, y0, x1 - x0 + 1, y1 - y0 + 1);
                return 0;
            }
            free(p);
        }
        fprintf(stderr, "xprobe: a key changed nothing in the window\n");
        return 1;
    }
    if (strcmp(what, "keys") == 0 && argc == 9)
    {
        const int x = atoi(argv[3]), y = atoi(argv[4]), rw = atoi(argv[5]), rh = atoi(argv[6]);
        const int count = atoi(argv[7]);
        const double interval = atof(argv[8]);
        double *lat = calloc((size_t)(count > 0 ? count : 1), sizeof(double));
        int n = 0;
        for (int i = 0; i < count; ++i)
        {
            const double slot = now_ms();
            unsigned *before = grab(w, x, y, rw, rh, &width, &height);
            if (!before)
                break;
            const double sent = now_ms();
            key(i % 2 ? XK_BackSpace : XK_x);
            double took = 2000;
            while (now_ms() - sent < 2000)
            {
                unsigned *p = grab(w, x, y, rw, rh, &w2, &h2);
                int x0, y0, x1, y1;
                const int changed =
                    p && w2 == width && h2 == height && diff_box(before, p, width, height, &x0, &y0, &x1, &y1);
                free(p);
                if (changed && x1 - x0 > 3)
                {
                    took = now_ms() - sent;
                    break;
                }
                pause_ms(0.2);
            }
            free(before);
            lat[n++] = took;
            const double rest = interval - (now_ms() - slot);
            if (rest > 0)
                pause_ms(rest);
        }
        qsort(lat, (size_t)n, sizeof(double), compare);
        printf("keys n=%d median=%.2f p90=%.2f max=%.2f\n", n, n ? lat[n / 2] : 0, n ? lat[n * 9 / 10] : 0,
               n ? lat[n - 1] : 0);
        return 0;
    }
    fprintf(stderr, "xprobe: unknown command or arguments\n");
    return 1;
}
