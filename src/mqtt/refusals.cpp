// The bridge's refusals counted by kind, so that a flood of bad messages is said in a few lines.
#include "mqtt/refusals.h"

#include <algorithm>

namespace {

using steady = std::chrono::steady_clock;

// Refusals of one kind said at once before the limit of one a second.
const double REFUSALS_AT_ONCE = 10;

// What said is by now: filled by one a second since it last was.
double said_by(const refusal_limit &l, steady::time_point now)
{
    return std::min(REFUSALS_AT_ONCE, l.said + std::chrono::duration<double>(now - l.filled).count());
}

}  // namespace

bool refusals_may_say(refusals *r, const std::string &kind, const std::string &error, steady::time_point now)
{
    auto found = r->kinds.find(kind);
    if (found == r->kinds.end())
        found = r->kinds.emplace(kind, refusal_limit{ REFUSALS_AT_ONCE, now, 0, "" }).first;
    refusal_limit &l = found->second;
    l.said = said_by(l, now);
    l.filled = now;
    l.error = error;
    if (l.said < 1) {
        l.unsaid++;
        return false;
    }
    l.said -= 1;
    return true;
}

int refusals_due(refusals *r, steady::time_point now, bool at_end, std::vector<unsaid_refusals> *due)
{
    int next_ms = -1;
    for (auto &kl : r->kinds) {
        refusal_limit &l = kl.second;
        if (!l.unsaid)
            continue;
        double said = said_by(l, now);
        if (said < 1 && !at_end) {
            int ms = (int)((1 - said) * 1000) + 1;
            next_ms = next_ms < 0 ? ms : std::min(next_ms, ms);
            continue;
        }
        l.said = std::max(0.0, said - 1);
        l.filled = now;
        due->push_back({ kl.first, l.error, l.unsaid });
        l.unsaid = 0;
    }
    return next_ms;
}
