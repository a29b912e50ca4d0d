// freeport [-p PORT] [-w PID] [COUNT]: prints COUNT (1 by default) distinct
// TCP ports that no socket holds, one a line, for the scripts that must give
// a real program a port (see freeport.h). With -p, PORT comes first when no
// socket holds it. With -w, the ports stay reserved while process PID lives
// (at most 15 minutes), held by a child left behind, so no test beside the
// script picks them meanwhile. Exits 1 when there are not enough.

#include "freeport.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// In a child of its own, so the caller's read of the ports ends now: the
// reservations live on until the script is gone.
void HoldWhileAlive(pid_t script)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child != 0)
        return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
    ::setsid();
    const std::time_t until = std::time(nullptr) + 15 * 60;
    while (::kill(script, 0) == 0 && std::time(nullptr) < until)
        ::sleep(1);
    std::_Exit(0);
}
} // namespace

int main(int argc, char **argv)
{
    long preferred = 0;
    long count = 1;
    long script = 0;
    int i = 1;
    while (i + 1 < argc && (std::strcmp(argv[i], "-p") == 0 || std::strcmp(argv[i], "-w") == 0))
    {
        (argv[i][1] == 'p' ? preferred : script) = std::strtol(argv[i + 1], nullptr, 10);
        i += 2;
    }
    if (i < argc)
        count = std::strtol(argv[i++], nullptr, 10);
    if (i < argc || count < 1 || preferred < 0 || preferred > 65535 || script < 0)
    {
        std::fprintf(stderr, "usage: freeport [-p PORT] [-w PID] [COUNT]\n");
        return 2;
    }
    const bool gavePreferred = preferred > 0 && ReservePort(std::uint16_t(preferred)) != 0;
    if (gavePreferred)
    {
        std::printf("%ld\n", preferred);
        --count;
    }
    while (count > 0)
    {
        const std::uint16_t port = FreePort();
        if (port == 0)
        {
            std::fprintf(stderr, "freeport: no free port left\n");
            return 1;
        }
        std::printf("%u\n", unsigned(port));
        --count;
    }
    if (script > 0)
        HoldWhileAlive(pid_t(script));
    return 0;
}
