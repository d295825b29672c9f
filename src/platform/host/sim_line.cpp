// The simulated transmitter: feeds the port's DTR and RTS to the CM17A model and prints its events.
#include <unistd.h>

#include "platform/host/cm17a_model.h"
#include "platform/host/sim_line.h"
#include "platform/pc.h"

namespace {

class sim_line : public line_endpoint {
public:
    // On a terminal, where the reports stand among the program's own output, each one begins with the
    // newline as the program's messages do, and so starts a line of its own after the echo before it.
    sim_line(int com, FILE *out) : com_(com), out_(out), format_(isatty(fileno(out)) ? "\nCOM%d: %s" : "COM%d: %s\n") {}

    void write(uint64_t ns, uint8_t, uint8_t mcr) override
    {
        model_.lines(ns, mcr & UART_MCR_DTR, mcr & UART_MCR_RTS);
        report();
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
                fprintf(out_, format_, com_, describe(e).c_str());
    }

    int com_;
    FILE *out_;
    const char *format_;
    cm17a_model model_;
};

}

std::unique_ptr<line_endpoint> make_sim_line(int com, FILE *out)
{
    return std::make_unique<sim_line>(com, out);
}
