// What each event of the sender does: a command's outcome logged, published and answered, an expired
// command answered, the device's coming and going published, house.def's entities taken again; and
// the sender watched for a device that does not answer.
#ifndef KELVANE_MQTT_SENDER_EVENTS_H
#define KELVANE_MQTT_SENDER_EVENTS_H

#include "mqtt/bridge.h"
#include "mqtt/sender.h"

// What the sender says: a command's outcome, the device come or gone, house.def read again.
void on_sender_event(bridge &b, const sender_event &e);

// What a command did: logged, its states published, and answered where a set topic's state does not
// say it all.
void finish_job(bridge &b, const job &j, const command_result &result);

// Whether the device answers, the sender in no step for longer than STEP_MAX: said once and published
// when that changes. Gives the milliseconds until it would no longer answer, -1 for none: a sender that
// moves on again says so with an event.
int watch_device(bridge &b);

// A command not sent within its age limit (the bridge's, or its publisher's where that ends sooner),
// answered; device_there says whether the device was.
void expire(bridge &b, const job &j, bool device_there);

#endif
