// The GTKWave save file names wires that a trace of the program has, and starts its view before the
// first bit of the first frame.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child_support.h"
#include "harness.h"

namespace {

TEST(GtkwaveSaveFile, ShowsWiresOfTheTraceFromBeforeTheFirstFrame)
{
    run_result r = run_kelvane({ { "1", "a1", "on" }, std::nullopt, {} });
    ASSERT_EQ(r.code, 0);
    std::istringstream save(read_file(GTKW_FILE));
    int signals = 0;
    uint64_t start = UINT64_MAX;
    for (std::string line; std::getline(save, line);) {
        if (line.compare(0, 12, "[timestart] ") == 0)
            start = std::stoull(line.substr(12));
        if (line.empty() || line[0] == '[' || line[0] == '@' || line[0] == '*')
            continue;
        // scope.wire, as GTKWave names a wire of a scope
        size_t dot = line.find('.');
        ASSERT_NE(dot, std::string::npos) << line;
        EXPECT_NE(r.vcd.find("$scope module " + line.substr(0, dot) + " $end"), std::string::npos) << line;
        EXPECT_NE(r.vcd.find(" " + line.substr(dot + 1) + " $end"), std::string::npos) << line;
        signals++;
    }
    EXPECT_EQ(signals, 4);
    // The first frame begins with the first bit: the first change of a line after the power-up.
    uint64_t powered = 0, first_bit = 0;
    for (const trace_change &c : r.tr.changes) {
        if (c.wire.compare(0, 5, "COM1.") != 0)
            continue;
        if (c.value == 1 && powered == 0)
            powered = c.ns;
        else if (c.value == 0 && powered != 0) {
            first_bit = c.ns;
            break;
        }
    }
    ASSERT_NE(first_bit, 0u);
    EXPECT_LT(start, first_bit);
    EXPECT_GT(start, powered);
}

}   // namespace
