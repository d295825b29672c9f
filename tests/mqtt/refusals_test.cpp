// The bridge's refusals by kind, on a stepped clock: the first ten of a kind said, the rest counted and
// said as one once a second has filled the bucket again, or at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mqtt/refusals.h"

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How many of n refusals of kind, each error followed by its number, may be said at t.
int said_of(refusals *r, const std::string &kind, int n, steady::time_point t)
{
    int said = 0;
    for (int i = 1; i <= n; i++)
        said += refusals_may_say(r, kind, "error " + std::to_string(i), t);
    return said;
}

TEST(Refusals, TenOfAKindAreSaidThenTheRestAreSaidAsOneOnceASecondHasGone)
{
    refusals r;
    steady::time_point t0 = steady::now();
    EXPECT_EQ(said_of(&r, "payload", 13, t0), 10);
    std::vector<unsaid_refusals> due;
    EXPECT_EQ(refusals_due(&r, t0 + milliseconds(500), false, &due), 501);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(refusals_due(&r, t0 + milliseconds(1000), false, &due), -1);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].error, "error 13");
    EXPECT_EQ(due[0].count, 3u);
    due.clear();
    EXPECT_EQ(refusals_due(&r, t0 + milliseconds(5000), false, &due), -1) << "the 3 were said once";
    EXPECT_TRUE(due.empty());
    // The one said for the 3 took what the second had filled: four more seconds give four.
    EXPECT_EQ(said_of(&r, "payload", 5, t0 + milliseconds(5000)), 4);
}

TEST(Refusals, EachKindHasItsOwnLimitAndAtTheEndEveryKindIsSaid)
{
    refusals r;
    steady::time_point t0 = steady::now();
    EXPECT_EQ(said_of(&r, "payload", 11, t0), 10);
    EXPECT_EQ(said_of(&r, "entity", 12, t0), 10);
    EXPECT_EQ(said_of(&r, "busy", 3, t0), 3);
    std::vector<unsaid_refusals> due;
    EXPECT_EQ(refusals_due(&r, t0, false, &due), 1001);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(refusals_due(&r, t0, true, &due), -1);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].error, "error 12");        // entity, then payload: by kind's name
    EXPECT_EQ(due[0].count, 2u);
    EXPECT_EQ(due[1].error, "error 11");
    EXPECT_EQ(due[1].count, 1u);
}

TEST(Refusals, TwoInstancesCountApart)
{
    refusals a, b;
    steady::time_point t0 = steady::now();
    EXPECT_EQ(said_of(&a, "payload", 12, t0), 10);
    EXPECT_EQ(said_of(&b, "payload", 10, t0), 10);
    std::vector<unsaid_refusals> due;
    EXPECT_EQ(refusals_due(&b, t0, true, &due), -1);
    EXPECT_TRUE(due.empty()) << "b was given nothing it could not say";
    EXPECT_EQ(refusals_due(&a, t0, true, &due), -1);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].count, 2u);
}

}  // namespace
