// The simulated transmitter: feeds the port's DTR and RTS to the CM17A model and prints its events,
// after saying once what stands behind the port: the simulation, or in a dry run the device not opened.
#include <errno.h>
#include <stdarg.h>
#include <unistd.h>

#include <string>

#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/sim_line.h"
#include "platform/pc.h"

namespace {

class sim_line : public line_endpoint {
public:
    // On a terminal, where the reports stand among the program's own output, each one begins with the
    // newline as the program's messages do, and so starts a line of its own after the echo before it.
    // note is said at the first change of the lines, before any frame; what names the stand-in in
    // every report.
    sim_line(int com, FILE *out, std::string note, std::string what)
        : com_(com), out_(out), terminal_(isatty(fileno(out))), note_(std::move(note)), what_(std::move(what))
    {
    }

    bool write(uint64_t ns, uint8_t, uint8_t mcr) override
    {
        if (!told_)
            say("%s: %s", program_invocation_short_name, note_.c_str());
        told_ = true;
        model_.lines(ns, mcr & UART_MCR_DTR, mcr & UART_MCR_RTS);
        report();
        return true;
    }

    void finish(uint64_t ns) override
    {
        model_.finish(ns);
        report();
    }

private:
    // Resets are part of every transmission; only frames and violations are news.
    void report()
    {
        for (const cm17a_event &e : model_.take_events())
            if (e.kind != cm17a_event::RESET)
                say("COM%d (%s): %s", com_, what_.c_str(), describe(e).c_str());
    }

    void say(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        if (terminal_)
            fputc('\n', out_);
        vfprintf(out_, format, args);
        if (!terminal_)
            fputc('\n', out_);
        va_end(args);
    }

    int com_;
    FILE *out_;
    bool terminal_;
    std::string note_, what_;
    bool told_ = false;
    cm17a_model model_;
};

}

std::unique_ptr<line_endpoint> make_sim_line(int com, FILE *out)
{
    std::string c = "COM" + std::to_string(com);
    return std::make_unique<sim_line>(com, out,
                                      c + " holds a simulated transmitter, so nothing is sent. Name the transmitter's "
                                          "device with -d DEVICE, KELVANE_" + c + "=DEVICE or a line " + c +
                                          " = DEVICE in kelvane.conf.",
                                      "simulated");
}

std::unique_ptr<line_endpoint> make_dry_line(int com, const std::string &device, FILE *out)
{
    return std::make_unique<sim_line>(com, out,
                                      "a dry run: nothing is sent, and " + device + " behind COM" +
                                          std::to_string(com) + " is not opened.",
                                      "dry run of " + device);
}
