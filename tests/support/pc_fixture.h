// What the tests of the PC model and the program's units share: a fresh PC model per test, a line
// endpoint that records what reached it, a trace kept in memory, and the time of a number of timer
// input clocks.
#ifndef KELVANE_TESTS_SUPPORT_PC_FIXTURE_H
#define KELVANE_TESTS_SUPPORT_PC_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/pc/line.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/pc/vcd_trace.h"

struct line_write {
    uint64_t ns;
    uint8_t old_mcr, new_mcr;

    bool operator==(const line_write &o) const { return ns == o.ns && old_mcr == o.old_mcr && new_mcr == o.new_mcr; }
};

// With lost_after, the lines are lost after that many writes, as when a device is unplugged.
class recording_line : public line_endpoint {
public:
    recording_line(std::vector<line_write> *log, uint8_t initial = 0, size_t lost_after = SIZE_MAX)
        : log_(log), initial_(initial), lost_after_(lost_after) {}
    uint8_t initial_lines() override { return initial_; }
    bool write(uint64_t ns, uint8_t old_mcr, uint8_t new_mcr) override
    {
        log_->push_back({ ns, old_mcr, new_mcr });
        return log_->size() <= lost_after_;
    }

private:
    std::vector<line_write> *log_;
    uint8_t initial_;
    size_t lost_after_;
};

// A trace written to memory; its text is complete once the model is shut down.
class trace_capture {
public:
    trace_capture() : file_(open_memstream(&buf_, &len_)) {}
    ~trace_capture() { free(buf_); }
    trace_capture(const trace_capture &) = delete;
    trace_capture &operator=(const trace_capture &) = delete;

    FILE *file() const { return file_; }
    std::string text() const { return std::string(buf_, len_); }

private:
    char *buf_ = nullptr;
    size_t len_ = 0;
    FILE *file_;
};

class pc_test : public ::testing::Test {
protected:
    void bring_up(pc_config config)
    {
        std::string error;
        pc = pc_bring_up(std::move(config), &error);
        ASSERT_TRUE(pc) << error;
    }

    // The virtual clock, COM1 recording into writes, COM2 absent; the trace into trace_file where
    // one is given.
    void bring_up_virtual(FILE *trace_file = nullptr)
    {
        pc_config config;
        config.com[0] = std::make_unique<recording_line>(&writes);
        config.trace = traced(trace_file);
        bring_up(std::move(config));
    }

    // The trace into trace_file, closed by shut_down; none without one.
    vcd_trace *traced(FILE *trace_file)
    {
        pc_trace.reset(trace_file ? new vcd_trace(trace_file) : nullptr);
        return pc_trace.get();
    }

    // Answers whether every write of the trace succeeded.
    bool shut_down()
    {
        bool written = pc_shut_down(pc);
        pc = nullptr;
        if (pc_trace)
            written = pc_trace->close() && written;
        pc_trace.reset();
        return written;
    }

    void TearDown() override
    {
        if (pc)
            shut_down();
    }

    MACHINE *pc = nullptr;
    std::unique_ptr<vcd_trace> pc_trace;
    std::vector<line_write> writes;
};

inline uint64_t ns_of_clocks(uint64_t clocks)
{
    return clocks / 1193182u * 1000000000u + clocks % 1193182u * 1000000000u / 1193182u;
}

#endif
