// The splitting of a DOS command tail into arguments: blanks and tabs, double quotes, a backslash
// before a quote.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args.h"

namespace {

// Every case runs split_args on a scratch copy of a tail and compares the words it yields. The
// copy sits in a buffer filled with '~', so after each call split can check that the bytes beyond
// the terminator are untouched. One test walks a table of quoting cases, the other lowers max.
std::vector<std::string> split(const std::string &tail, int max = 64)
{
    // The tail and its terminator must fit in these 160 bytes, and max must not exceed the 64
    // slots of argv.
    char text[160];
    memset(text, '~', sizeof text);
    memcpy(text, tail.c_str(), tail.size() + 1);
    char *argv[64];
    int argc = split_args(text, argv, max);
    std::vector<std::string> args(argv, argv + argc);
    EXPECT_EQ(std::string(text + tail.size() + 1, sizeof text - tail.size() - 1),
              std::string(sizeof text - tail.size() - 1, '~'))
        << "written past the tail's terminator";
    return args;
}

using args = std::vector<std::string>;

TEST(SplitArgs, FollowsTheRulesOfTheCommandLine)
{
    // With C escapes removed, the tail g\"7 x gives g"7 and x.
    struct {
        const char *tail;
        args expected;
    } cases[] = {
        { "", {} },
        { " \t ", {} },
        { " 1 a1 on", { "1", "a1", "on" } },
        { "\t1\ta1  on\t", { "1", "a1", "on" } },
        { " 1 \"a1 a2\" on", { "1", "a1 a2", "on" } },
        { " 1 \"a1\ta2\"", { "1", "a1\ta2" } },
        { " \"\" a1 on", { "", "a1", "on" } },
        { " 1 \"\"", { "1", "" } },
        { " a\"b c\"d", { "ab cd" } },
        { " g\\\"7 x", { "g\"7", "x" } },
        { " \"say \\\"hi\\\"\"", { "say \"hi\"" } },
        { " c:\\kelvane\\house.def", { "c:\\kelvane\\house.def" } },
        { " end\\", { "end\\" } },
        { " \"open to the end ", { "open to the end " } },
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.tail), c.expected) << '"' << c.tail << '"';
}

TEST(SplitArgs, TakesNoMoreThanItHasRoomFor)
{
    // Five words with room for three: b2 and off are dropped.
    EXPECT_EQ(split(" 1 a1 on b2 off", 3), args({ "1", "a1", "on" }));
}

}
