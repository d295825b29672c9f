// The line patterns and their timing, tick by tick, as the trace of a run shows them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "console_text.h"
#include "harness.h"
#include "platform/pc.h"

namespace {

// One change of a line, at a fast tick.
struct Edge {
    uint64_t tick;
    std::string wire;
    uint32_t value;
    bool operator==(const Edge &o) const { return tick == o.tick && wire == o.wire && value == o.value; }
};

std::ostream &operator<<(std::ostream &os, const Edge &e)
{
    return os << e.tick << ":" << e.wire << "=" << e.value;
}

std::vector<Edge> edges_of(const trace &t, const std::string &port)
{
    std::vector<Edge> edges;
    for (const trace_change &c : t.changes)
        if (c.wire.rfind(port + ".", 0) == 0)
            edges.push_back({ fast_ticks(c.ns), c.wire.substr(port.size() + 1), c.value });
    return edges;
}

// The transmitter's protocol written out: what the lines must do for one command word, from the
// start of its reset at tick t, and where they must stand afterwards. Tracks the lines so that only
// real changes are listed, as the trace lists them.
struct Protocol {
    uint64_t t = 0;
    uint32_t dtr = 0, rts = 0;
    std::vector<Edge> edges;

    void set(const char *wire, uint32_t &line, uint32_t value)
    {
        if (line != value)
            edges.push_back({ t, wire, value });
        line = value;
    }
    void bit(bool one)
    {
        if (one) {
            set("RTS", rts, 1);
            set("DTR", dtr, 0);
        } else {
            set("DTR", dtr, 1);
            set("RTS", rts, 0);
        }
        t += 2;
        set("DTR", dtr, 1);
        set("RTS", rts, 1);
        t += 2;
    }
    void bits(uint32_t value, int n)
    {
        for (int k = n - 1; k >= 0; k--)
            bit((value >> k) & 1);
    }
    void word(uint16_t w)
    {
        set("DTR", dtr, 0);
        set("RTS", rts, 0);
        t += 1166;
        set("DTR", dtr, 1);
        set("RTS", rts, 1);
        t += 2 * 1166;
        for (int n = 0; n < 2; n++) {
            t += 6;
            bits(0xD5AA, 16);
            bits(w, 16);
            bits(0xAD, 8);
        }
    }
};

TEST(Lines, TwoGroupsTickByTick)
{
    // M1 ON is the word 0x0000 (RTS dropped sixteen times, DTR never), P16 OFF is 0x3478.
    run_result r = run_kelvane({ { "1", "m1", "on", "p16", "off" }, std::nullopt, {} });
    ASSERT_EQ(r.code, 0);
    Protocol p;
    p.word(0x0000);
    EXPECT_EQ(p.t, 3830u);      // reset 3498 ticks, then two pauses and frames of 332
    p.word(0x3478);
    EXPECT_EQ(p.t, 2 * 3830u);
    p.set("DTR", p.dtr, 0);     // the register written back at the end
    p.set("RTS", p.rts, 0);
    EXPECT_EQ(edges_of(r.tr, "COM1"), p.edges);
}

TEST(Lines, RealClockSendsTheSameWords)
{
    run_result r = run_kelvane({ { "1", "a1", "on" }, std::nullopt, { { "KELVANE_CLOCK", "real" } } });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, BANNER + A1_ON + "\n");
    // The order of the line changes decides the words; how long each state lasted on this machine is
    // the clock benchmark's to measure, so the decoding here takes any duration.
    EXPECT_EQ(event_summary(r.tr.decode("COM1", { 0, 0 })), "R 6000 6000");
    EXPECT_EQ(r.tr.last("PC.PIT0"), 0u);
    EXPECT_EQ(r.tr.last("PC.INT08"), 0u);
    // The times are the real clock's: the virtual clock would put every change on the grid of ticks.
    size_t off_grid = 0;
    for (const trace_change &c : r.tr.changes) {
        uint64_t clocks = fast_ticks(c.ns) * 1024;
        off_grid += c.ns != clocks * 1000000000 / PIT_HZ;
    }
    EXPECT_GT(off_grid, 0u);
    // The run is mostly the reset's pauses of 1 and 2 s, which its threads sleep through: a sleep
    // that returns at once (a deadline on the wrong clock) would spin a processor for all of them.
    ASSERT_FALSE(r.tr.changes.empty());
    double run_s = r.tr.changes.back().ns / 1e9;
    EXPECT_GT(run_s, 3.0);
    EXPECT_LT(r.cpu_s, run_s / 4) << "of a run of " << run_s << " s";
}

}   // namespace
