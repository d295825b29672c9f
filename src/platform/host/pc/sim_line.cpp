// The simulated transmitter: feeds the port's DTR and RTS to the CM17A model and says its events on the
// front end's log, after saying once what stands behind the port: the simulation, or in a dry run the
// device not opened.
#include <errno.h>

#include <string>

#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/sim_line.h"
#include "platform/pc.h"

namespace {

class sim_line : public line_endpoint {
public:
    // note is said at the first change of the lines, before any frame; what names the stand-in in
    // every report.
    sim_line(int com, const model_log &log, std::string note, std::string what)
        : com_(com), log_(log), note_(std::move(note)), what_(std::move(what))
    {
    }

    bool write(uint64_t ns, uint8_t, uint8_t mcr) override
    {
        if (!told_)
            say_line(log_, SAY_NOTICE, "%s: %s", program_invocation_short_name, note_.c_str());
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
                say_line(log_, SAY_NOTICE, "COM%d (%s): %s", com_, what_.c_str(), describe(e).c_str());
    }

    int com_;
    model_log log_;
    std::string note_, what_;
    bool told_ = false;
    cm17a_model model_;
};

}

std::unique_ptr<line_endpoint> make_sim_line(int com, const model_log &log)
{
    std::string c = "COM" + std::to_string(com);
    return std::make_unique<sim_line>(com, log,
                                      c + " holds a simulated transmitter, so nothing is sent. Name the transmitter's "
                                          "device with -d DEVICE, KELVANE_" + c + "=DEVICE or a line " + c +
                                          " = DEVICE in kelvane.conf.",
                                      "simulated");
}

std::unique_ptr<line_endpoint> make_dry_line(int com, const std::string &device, const model_log &log)
{
    return std::make_unique<sim_line>(com, log,
                                      "a dry run: nothing is sent, and " + device + " behind COM" +
                                          std::to_string(com) + " is not opened.",
                                      "dry run of " + device);
}
