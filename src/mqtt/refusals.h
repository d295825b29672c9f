// The bridge's refusals, bounded by kind: the first few of a kind are said each, then one a second at
// most, and those not said are counted, to be said in one ("and 4 more") once their kind may be again.
#ifndef KELVANE_MQTT_REFUSALS_H
#define KELVANE_MQTT_REFUSALS_H

#include <stddef.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// The refusals of one kind: a bucket that one refusal said empties by one and each second fills by
// one, up to the few that may be said at once.
struct refusal_limit {
    double said;                                    // refusals that may be said now
    std::chrono::steady_clock::time_point filled;   // when said was last filled
    size_t unsaid = 0;                              // since the last one said
    std::string error;                              // the last one's
};

struct refusals {
    std::map<std::string, refusal_limit> kinds;
};

// Whether a refusal of kind may be said now; one that may not is counted for the next that may.
bool refusals_may_say(refusals *r, const std::string &kind, const std::string &error,
                      std::chrono::steady_clock::time_point now);

// The kind under which the RELOADs of the bridge's set topic are counted, which are not refusals:
// a flood of them is logged as few lines as a flood of refusals is.
const char RELOAD_KIND[] = "reload";

// The refusals of one kind not said since the last one said.
struct unsaid_refusals {
    std::string kind;
    std::string error;      // the last one's
    size_t count;
};

// Takes into *due the refusals not said of each kind that may be said again by now, or of every kind
// at_end; gives the milliseconds until the next kind may be, -1 for none.
int refusals_due(refusals *r, std::chrono::steady_clock::time_point now, bool at_end,
                 std::vector<unsaid_refusals> *due);

#endif
