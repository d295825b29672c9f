// The wake-up descriptors of the bridge's threads: eventfds, which never block.
#include "mqtt/event_queue.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>

int wakeup_open()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void wake(bridge_log *log, int fd)
{
    uint64_t one = 1;
    if (write(fd, &one, sizeof one) != sizeof one)
        log_line(log, PRIORITY_ERROR, "cannot wake a thread: %s", strerror(errno));
}

void drain(bridge_log *log, int fd)
{
    uint64_t count;
    // One read takes the eventfd's whole count and sets it to zero, however many wakes came
    // before. With none pending the nonblocking read fails with EAGAIN, which is no error here.
    if (read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        log_line(log, PRIORITY_ERROR, "cannot read a thread's wake-up: %s", strerror(errno));
}
