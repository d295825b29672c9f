/* A test interposer, loaded with LD_PRELOAD: the wall clock (CLOCK_REALTIME) that the process reads is
   an hour behind the kernel's, as if the wall clock was stepped an hour ahead right after every read.
   A wait that takes its deadline from the wall clock then ends at once; one on the monotonic clock is
   left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>

int clock_gettime(clockid_t clock, struct timespec *now)
{
    int (*real)(clockid_t, struct timespec *) = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(clock, now);
    if (result == 0 && clock == CLOCK_REALTIME)
        now->tv_sec -= 3600;
    return result;
}
