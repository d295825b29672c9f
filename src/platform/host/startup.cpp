// The start-up of the host program: reads the options, then brings the PC model up with the ports
// that the options, the KELVANE_* settings of the environment and kelvane.conf give, in that order
// of precedence; and the end of the run, which runs after the program's own exit handlers.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/host/console.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/settings.h"
#include "platform/host/pc/sim_line.h"
#include "platform/host/pc/tty_line.h"
#include "platform/startup.h"

namespace {

bool model_up;

[[noreturn]] void refuse(const std::string &why)
{
    fprintf(stderr, "kelvane: %s\n", why.c_str());
    exit(1);
}

// A dry run runs on the virtual clock, as nothing it sends needs real time, with a stand-in for the
// device of the port named, which it does not open.
void bring_up(const char *device, int com_named, bool dry_run)
{
    run_settings settings;
    std::string error;
    if (!read_settings(device, com_named, &settings, &error))
        refuse(error);
    pc_config config;
    config.real_clock = settings.real_clock;
    const port_setting *ports = settings.ports;
    config.real_clock = config.real_clock && !dry_run;
    if (const char *path = getenv("KELVANE_TRACE"); path && *path) {
        config.trace = fopen(path, "w");
        if (!config.trace)
            refuse(std::string("cannot write the trace ") + path + ": " + strerror(errno));
    }
    // A device is opened only for the port that the run uses: opening it raises its lines, and its
    // lock holds off other runs on it.
    for (int com = 0; com < 2; com++) {
        if (ports[com].kind == PORT_SIM)
            config.com[com] = make_sim_line(com + 1);
        else if (ports[com].kind == PORT_DEVICE && com + 1 == com_named && dry_run)
            config.com[com] = make_dry_line(com + 1, ports[com].path);
        else if (ports[com].kind == PORT_DEVICE && com + 1 == com_named)
            config.com[com].reset(open_tty_line(com + 1, ports[com].path.c_str()));
    }
    pc_bring_up(std::move(config));
    model_up = true;
}

// With the default action of the signal, so that the parent sees what ended the run.
void end_as(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    signal(sig, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// The end of every run, in this order: the PC model is shut down (the clock stopped, the lines
// finished, the trace closed, the signals given back); a failed write of the trace or of standard
// output makes the exit status 1; a signal that ended the run ends the process as the signal does.
void end_run(void)
{
    if (model_up)
        pc_shut_down();
    bool written = console_written();
    if (int sig = pc_ending_signal())
        end_as(sig);
    if (!written || pc_trace_failed())
        _exit(1);
}

}  // namespace

// The end of the run is registered first, so that it runs after every exit handler of the program.
int start_up(int argc, char *argv[], OPTIONS *opts)
{
    open_console();
    atexit(end_run);
    int arg = read_options(argc, argv, option_table, opts);
    if (!opts->help && !opts->version && !opts->error)
        bring_up(opts->device, opts->com, opts->dryrun);
    return arg;
}
