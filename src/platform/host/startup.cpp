// The start-up of the command line on Linux: reads the options, brings its PC model up with the ports
// that the options, the KELVANE_* settings of the environment and kelvane.conf give, in that order of
// precedence, and takes the signals that end a run; and the end of the run, which main asks for last.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/console.h"
#include "platform/host/pc/pc_model.h"
#include "platform/host/settings.h"
#include "platform/pc.h"
#include "platform/startup.h"
#include "transmitter/port_machine.h"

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
// What the watcher sends the main thread once it has asked the machine to break, so that a blocking
// open or read (a FIFO) ends with EINTR, and the program sees the break; and itself, to end.
const int WAKE_SIGNAL = SIGURG;

bool is_break_signal(int sig)
{
    for (int b : BREAK_SIGNALS)
        if (sig == b)
            return true;
    return false;
}

}  // namespace

// The run's machine, its trace, and the signals it took over. The ending signals are blocked in every
// thread and taken by a thread of their own, the watcher, which breaks the machine off: a signal then
// needs no state of the process's own.
struct platform_run {
    std::mutex machine_held;            // held by the watcher while it breaks the machine off, and by
    MACHINE *machine = nullptr;         // the end while it takes the machine away to shut it down
    std::unique_ptr<vcd_trace> trace;
    sigset_t taken;                     // the ending signals taken over
    sigset_t old_mask;
    struct sigaction old_wake;
    pthread_t main_thread, watcher;
    bool watching = false;
    std::atomic<bool> ending{ false };  // the watcher is to end
    std::atomic<int> first{ 0 };        // the first signal that came; 0 for none
};

namespace {

void wake(int) {}

// The first signal ends the run, as itself: one that comes after it changes nothing.
void *watch(void *opaque)
{
    platform_run *r = (platform_run *)opaque;
    while (!r->ending) {
        int sig = sigwaitinfo(&r->taken, nullptr);
        if (sig <= 0)
            continue;
        int none = 0;
        if (!r->first.compare_exchange_strong(none, sig))
            continue;
        {
            std::lock_guard<std::mutex> held(r->machine_held);
            if (r->machine)
                pc_request_break(r->machine);
        }
        pthread_kill(r->main_thread, WAKE_SIGNAL);
    }
    return nullptr;
}

void add_taken(platform_run *r, int sig)
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaddset(&r->taken, sig);
}

void take_ending_signals(platform_run *r)
{
    sigemptyset(&r->taken);
    for (int sig : BREAK_SIGNALS)
        add_taken(r, sig);
    for (int sig : OTHER_ENDING_SIGNALS)
        add_taken(r, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        add_taken(r, sig);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = wake;
    sa.sa_flags = 0;        // no SA_RESTART: the wake-up ends a blocking open or read with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(WAKE_SIGNAL, &sa, &r->old_wake);
    pthread_sigmask(SIG_BLOCK, &r->taken, &r->old_mask);
    r->main_thread = pthread_self();
    r->watching = pthread_create(&r->watcher, nullptr, watch, r) == 0;
}

void release_ending_signals(platform_run *r)
{
    if (r->watching) {
        r->ending = true;
        pthread_kill(r->watcher, WAKE_SIGNAL);
        pthread_join(r->watcher, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &r->old_mask, nullptr);
    sigaction(WAKE_SIGNAL, &r->old_wake, nullptr);
}

bool refuse(const std::string &why)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    return false;
}

// A dry run runs on the virtual clock, as nothing it sends needs real time, with a stand-in for the
// device of the port named, which it does not open. A device is opened only for the port that the
// run uses: opening it raises its lines, and its lock holds off other runs on it. The signals are
// taken first, so that every thread the machine starts has them blocked.
bool bring_up(platform_run *r, const char *device, int com_named, bool dry_run)
{
    conf_value conf[SETTING_VALUES];
    port_machine_settings s;
    std::string error;
    s.log = { console_line, nullptr };
    if (!read_conf_files(KELVANE_CONF, conf, &error, s.log) || !read_settings(device, com_named, conf, &s.run, &error))
        return refuse(error);
    if (!open_trace(s.log, &r->trace, &error))
        return refuse(error);
    s.com = com_named;
    s.other_ports = true;
    s.dry_run = dry_run;
    s.trace = r->trace.get();
    take_ending_signals(r);
    MACHINE *pc = port_machine_up(s, nullptr, &error);
    if (!pc)
        return refuse(error);
    std::lock_guard<std::mutex> held(r->machine_held);
    r->machine = pc;
    if (r->first)
        pc_request_break(pc);               // a signal that came while the machine was being made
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

}  // namespace

int start_up(int argc, char *argv[], OPTIONS *opts, MACHINE **pc, PLATFORM_RUN **run)
{
    platform_run *r = new platform_run;
    *run = r;
    if (!open_console())
        return -1;
    int arg = read_options(argc, argv, option_table, COM_PORTS, opts);
    if (!opts->help && !opts->version && !opts->error && !bring_up(r, opts->device, opts->com, opts->dryrun))
        return -1;
    *pc = r->machine;
    return arg;
}

// In this order: the PC model is shut down (the clock stopped, the lines finished, the trace closed),
// the signals given back; a failed write of the trace or of standard output makes the exit status 1;
// a signal not a break that ended the run ends the process as the signal does.
int end_run(PLATFORM_RUN *run, int status)
{
    bool traced = true;
    MACHINE *pc;
    {
        std::lock_guard<std::mutex> held(run->machine_held);
        pc = run->machine;
        run->machine = nullptr;
    }
    if (pc)
        traced = pc_shut_down(pc);
    if (run->trace)
        traced = run->trace->close() && traced;
    release_ending_signals(run);
    bool written = console_written();
    int sig = run->first;
    delete run;
    if (sig && !is_break_signal(sig))
        end_as(sig);
    return written && traced ? status : 1;
}
