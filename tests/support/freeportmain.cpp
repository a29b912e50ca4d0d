// freeport [-p PORT] [COUNT]: prints COUNT (1 by default) distinct TCP ports
// that no socket holds, one a line, for the scripts that must give a real
// program a port (see freeport.h). With -p, PORT comes first when no socket
// holds it. Exits 1 when there are not enough.

#include "freeport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    long preferred = 0;
    long count = 1;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-p") == 0)
    {
        preferred = std::strtol(argv[i + 1], nullptr, 10);
        i += 2;
    }
    if (i < argc)
        count = std::strtol(argv[i++], nullptr, 10);
    if (i < argc || count < 1 || preferred < 0 || preferred > 65535)
    {
        std::fprintf(stderr, "usage: freeport [-p PORT] [COUNT]\n");
        return 2;
    }
    const bool gavePreferred = preferred > 0 && PortUnheld(std::uint16_t(preferred));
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
        if (gavePreferred && port == preferred)
            continue;
        std::printf("%u\n", unsigned(port));
        --count;
    }
    return 0;
}
