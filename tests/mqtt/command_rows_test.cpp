// A new command is rows of the command table: with two test rows, ALLOFF (acts on the whole house,
// leaves it OFF) and HAIL (addresses no unit, leaves no state), the bridge takes them in set messages,
// sends each as its row says and never as DIM, and publishes the states their rows leave.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/entities.h"
#include "mqtt/mqtt_topics.h"
#include "x10.h"

namespace {

TEST(CommandRows, ASetMessageIsSentAsItsRowSays)
{
    const entity a1 = { "a1", "A1", true, {} };
    const entity lamps = { "lamps", "lamps", false, { "a1", "b3" } };
    const struct {
        const char *payload;
        const entity &target;
        std::vector<std::string> args;
        bool units_only;
    } cases[] = {
        { "ON", a1, { "a1", "on" }, true },
        { "off", lamps, { "lamps", "off" }, false },
        { "DIM", a1, { "a1", "on", "a1", "dim" }, true },
        { "bright", lamps, { "a1", "on", "a1", "bright", "b3", "on", "b3", "bright" }, true },
        { "ALLOFF", a1, { "a1", "alloff" }, true },
        { "hail", a1, { "a1", "hail" }, true },
        { "{\"state\": \"hail\"}", lamps, { "lamps", "hail" }, false },
    };
    for (const auto &c : cases) {
        std::string command, error;
        ASSERT_TRUE(parse_set_payload(c.payload, strlen(c.payload), &command, &error)) << c.payload << ": " << error;
        bool units_only = !c.units_only;
        EXPECT_EQ(set_args(c.target, *command_named(command), command, &units_only), c.args) << c.payload;
        EXPECT_EQ(units_only, c.units_only) << c.payload;
    }
    std::string command, error;
    EXPECT_FALSE(parse_set_payload("TOGGLE", 6, &command, &error));
    EXPECT_EQ(error, "unknown command; the commands are ON, OFF, DIM, BRIGHT, ALLOFF and HAIL");
}

TEST(CommandRows, TheStatesOfTheWordsSentAreThoseTheirRowsLeave)
{
    auto house = [](char h, const char *state) {
        std::map<std::string, std::string> states;
        for (int u = 1; u <= 16; u++)
            states[std::string(1, h) + std::to_string(u)] = state;
        return states;
    };
    const struct {
        std::vector<uint16_t> words;
        std::map<std::string, std::string> states;
    } cases[] = {
        { { 0x6000 }, { { "a1", "ON" } } },                                 // A1 ON
        { { 0x3478 }, { { "p16", "OFF" } } },                               // P16 OFF
        { { 0x6000, 0x6098 }, { { "a1", "ON" } } },                         // A1 ON, A DIM
        { { 0x6090 }, {} },                                                 // A HAIL
        { { 0x7080 }, house('b', "OFF") },                                  // B ALLOFF
        { { 0x7010, 0x7080 }, house('b', "OFF") },                          // B2 ON, B ALLOFF
        { { 0x6001, 0x60A0 }, {} },                                         // no row gives them
    };
    for (const auto &c : cases)
        EXPECT_EQ(word_states(c.words), c.states) << std::hex << c.words.back();
}

}  // namespace
