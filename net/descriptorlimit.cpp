// The process's limit of open descriptors, where the system has one.

#include "netengine.h"
#include "tcpcomponent.h"

#include <climits>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

// Reports the soft limit on open descriptors and can lift it to the hard one; the limit is read
// afresh at each call, so raise it before asking.
int DescriptorLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    // A failed query also counts as unlimited.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return int(limit.rlim_cur);
#else
    return INT_MAX;
#endif
}

void RaiseDescriptorLimit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}
