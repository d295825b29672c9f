// The start-up of the command line on Linux: reads the options, brings its PC model up with the ports
// that the options, the KELVANE_* settings of the environment and kelvane.conf give, in that order of
// precedence, and takes the signals that end a run; and the end of the run, after the program's own.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/host/console.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/ports.h"
#include "platform/host/settings.h"
#include "platform/pc.h"
#include "platform/startup.h"

namespace {

// The signals that end the process by default, which the run takes over unless they were ignored when
// it came (as nohup leaves SIGHUP): each ends the run through the program's own way out, which puts
// the machine and the lines back. The break signals end it as a break does; the others are raised
// again at the very end with their default action, so that the parent sees them. SIGPIPE and SIGXFSZ
// are ignored, so that a write fails instead. The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT) keep their default action: after one, no code of the program can be trusted to
// run, and the model's own faults end it with abort.
const int BREAK_SIGNALS[] = { SIGINT, SIGTERM, SIGHUP };
const int OTHER_ENDING_SIGNALS[] = { SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,
                                     SIGPWR, SIGSTKFLT };

MACHINE *machine;                       // the run's, while it is up
volatile sig_atomic_t ending_signal;    // the first signal not a break that ended the run; 0 for none
bool signal_taken[NSIG];                // with the action found in old_actions
struct sigaction old_actions[NSIG];

bool is_break_signal(int sig)
{
    for (int b : BREAK_SIGNALS)
        if (sig == b)
            return true;
    return false;
}

// The first signal ends the run, as itself: one that comes after it changes nothing.
void on_ending_signal(int sig)
{
    static volatile sig_atomic_t first;
    if (!first) {
        first = sig;
        if (!is_break_signal(sig))
            ending_signal = sig;
    }
    if (MACHINE *pc = machine)
        pc_request_break(pc);
}

void take_signal(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_ending_signal;
    sa.sa_flags = 0;        // a break ends a blocking open or read (a FIFO) with EINTR, so the program sees it
    sigfillset(&sa.sa_mask);    // a second signal waits until the first has been recorded
    if (sigaction(sig, nullptr, &old_actions[sig]) != 0 || old_actions[sig].sa_handler == SIG_IGN)
        return;
    signal_taken[sig] = sigaction(sig, &sa, nullptr) == 0;
}

void take_ending_signals()
{
    for (int sig : BREAK_SIGNALS)
        take_signal(sig);
    for (int sig : OTHER_ENDING_SIGNALS)
        take_signal(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        take_signal(sig);
}

void release_ending_signals()
{
    for (int sig = 1; sig < NSIG; sig++)
        if (signal_taken[sig])
            sigaction(sig, &old_actions[sig], nullptr);
}

bool refuse(const std::string &why)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    return false;
}

// A dry run runs on the virtual clock, as nothing it sends needs real time, with a stand-in for the
// device of the port named, which it does not open. A device is opened only for the port that the
// run uses: opening it raises its lines, and its lock holds off other runs on it.
bool bring_up(const char *device, int com_named, bool dry_run)
{
    conf_value conf[COM_PORTS];
    run_settings settings;
    std::string error;
    if (!read_conf_files(KELVANE_CONF, conf, &error) || !read_settings(device, com_named, conf, &settings, &error))
        return refuse(error);
    pc_config config;
    config.real_clock = settings.real_clock && !dry_run;
    if (const char *path = getenv("KELVANE_TRACE"); path && *path) {
        config.trace = fopen(path, "w");
        if (!config.trace)
            return refuse(std::string("cannot write the trace ") + path + ": " + strerror(errno));
    }
    for (int com = 1; com <= COM_PORTS; com++)
        if (settings.ports[com - 1].kind != PORT_DEVICE || com == com_named)
            config.com[com - 1] = port_line(com, settings.ports[com - 1], dry_run);
    machine = pc_bring_up(std::move(config), &error);
    if (!machine)
        return refuse(error);
    take_ending_signals();
    return true;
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
// finished, the trace closed), the signals given back; a failed write of the trace or of standard
// output makes the exit status 1; a signal that ended the run ends the process as the signal does.
void end_run(void)
{
    bool traced = true;
    if (MACHINE *pc = machine) {
        machine = nullptr;
        traced = pc_shut_down(pc);
    }
    release_ending_signals();
    bool written = console_written();
    if (int sig = ending_signal)
        end_as(sig);
    if (!written || !traced)
        _exit(1);
}

}  // namespace

// The end of the run is registered first, so that it runs after every exit handler of the program.
int start_up(int argc, char *argv[], OPTIONS *opts, MACHINE **pc)
{
    open_console();
    atexit(end_run);
    int arg = read_options(argc, argv, option_table, COM_PORTS, opts);
    if (!opts->help && !opts->version && !opts->error && !bring_up(opts->device, opts->com, opts->dryrun))
        return -1;
    *pc = machine;
    return arg;
}
