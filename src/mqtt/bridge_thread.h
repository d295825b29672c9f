// The bridge's own threads: each takes no signal (the loop reads them from its signalfd) and runs
// under the scheduling policy of the thread that starts it.
#ifndef KELVANE_MQTT_BRIDGE_THREAD_H
#define KELVANE_MQTT_BRIDGE_THREAD_H

#include <pthread.h>

// 0, or the error of pthread_create.
int bridge_thread_start(pthread_t *thread, void *(*body)(void *), void *arg);

#endif
