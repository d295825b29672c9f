// Runs the kelvane program in a folder of its own and reads back its output and trace.
#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "child_support.h"
#include "platform/pc.h"

// Runs the program under test in a fresh temporary folder, gathers its output and turns the trace
// it leaves into a list of wire changes. run_kelvane works in a fixed order: fill the folder, fork
// and exec, poll the outputs until both end or time runs out, reap the child, then read the trace
// before the folder goes. parse_vcd keeps starting values apart from later changes, and
// trace::decode replays one port's two lines from them into the transmitter model. frame_words and
// event_summary reduce the resulting events to something a test can compare. The helpers that read
// /proc tell run_kelvane when a break signal may be sent.
uint32_t trace::last(const std::string &wire) const
{
    // at throws std::out_of_range for a wire that has no starting value, so a misspelt name fails
    // the test instead of reading as 0.
    uint32_t v = initial.at(wire);
    for (const trace_change &c : changes)
        if (c.wire == wire)
            v = c.value;
    return v;
}

size_t trace::count(const std::string &wire) const
{
    size_t n = 0;
    for (const trace_change &c : changes)
        n += c.wire == wire;
    return n;
}

std::vector<cm17a_event> trace::decode(const std::string &scope, const cm17a_timing &timing) const
{
    const std::string dtr = scope + ".DTR", rts = scope + ".RTS";
    bool d = initial.at(dtr), r = initial.at(rts);
    cm17a_model model(timing, d, r);
    // The changes of one time are one write of the modem control register: the transmitter sees
    // the lines after all of them.
    uint64_t end = 0;
    for (size_t i = 0; i < changes.size(); i++) {
        const trace_change &c = changes[i];
        end = c.ns;
        if (c.wire == dtr)
            d = c.value;
        else if (c.wire == rts)
            r = c.value;
        // With DTR and RTS both changing at 5000 ns, the first record only updates d, and the
        // second calls the model once with both new values. The size test comes first, so
        // changes[i + 1] exists when it is read.
        if (i + 1 == changes.size() || changes[i + 1].ns != c.ns)
            model.lines(c.ns, d, r);
    }
    model.finish(end);
    return model.take_events();
}

trace parse_vcd(const std::string &text)
{
    trace tr;
    std::map<std::string, std::string> wires;   // identifier code -> wire
    std::istringstream in(text);
    std::string word, scope;
    uint64_t now = 0;
    bool dumpvars = false;

    // Between $dumpvars and its $end a value belongs to the starting state and goes to initial;
    // later ones become changes stamped with the current time. An identifier that no $var has
    // introduced throws.
    auto value_change = [&](const std::string &id, uint32_t value) {
        auto w = wires.find(id);
        if (w == wires.end())
            throw std::runtime_error("trace: value change of unknown identifier " + id);
        if (dumpvars)
            tr.initial[w->second] = value;
        else
            tr.changes.push_back({now, w->second, value});
    };

    while (in >> word) {
        if (word == "$scope") {
            std::string kind;
            in >> kind >> scope;
        } else if (word == "$var") {
            std::string kind, width, id, name;
            in >> kind >> width >> id >> name;
            // A wire named by its port (COM1_DTR in the scope COM1) is known by its scope and own name.
            if (name.compare(0, scope.size() + 1, scope + "_") == 0)
                name.erase(0, scope.size() + 1);
            // In scope COM1 the name COM1_DTR becomes COM1.DTR; in scope PC the name PIT0 has no
            // such prefix and becomes PC.PIT0.
            wires[id] = scope + "." + name;
        } else if (word == "$dumpvars") {
            dumpvars = true;
        } else if (word == "$end") {
            // The $end of $scope and $var lands here too. The next branch skips a whole section,
            // so $dumpvars and $end have to be tested before it.
            dumpvars = false;
        } else if (word[0] == '$') {
            while (in >> word && word != "$end") {
            }
        } else if (word[0] == '#') {
            uint64_t t = std::stoull(word.substr(1));
            if (t < now)
                throw std::runtime_error("trace: time goes back at " + word);
            now = t;
        } else if (word[0] == 'r') {
            std::string id;
            in >> id;
            value_change(id, (uint32_t)std::stoul(word.substr(1)));
        } else if (word[0] == '0' || word[0] == '1') {
            value_change(word.substr(1), word[0] - '0');
        } else {
            throw std::runtime_error("trace: cannot read " + word);
        }
    }
    return tr;
}

// The division rounds up to regain the clock that the floor took away. ns times PIT_HZ has to fit
// in 64 bits.
uint64_t fast_ticks(uint64_t ns)
{
    // The trace gives floor(clocks * 10^9 / PIT_HZ); this inverts it exactly.
    uint64_t clocks = (ns * PIT_HZ + 999999999) / 1000000000;
    return clocks / 1024;
}

const char *const TESTED_PROGRAM = KELVANE_BIN;
const char *const RUN_HOME = "home";
const char *const RUN_CONFIG = "config";

namespace {

// Whether the process has taken sig over, as /proc shows it: a handler for it, or the signal blocked
// in its main thread for a thread of its own to take.
bool takes(pid_t pid, int sig)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    bool taken = false;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
            taken |= std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1;
    return taken;
}

// Whether the kernel names the function a sleeping process waits in, as the wchan of this one's parent
// (which waits for it) shows; "0" is also what a process that runs shows.
bool kernel_names_waits()
{
    std::string wchan = read_file("/proc/" + std::to_string(getppid()) + "/wchan");
    return !wchan.empty() && wchan != "0";
}

// Whether the process sleeps in a pipe or FIFO: opening one that has no other end yet, or reading or
// writing one, by the kernel's function it waits in; a sleep of another kind (a lock's, a page's, an
// emulator's own as it starts the program) is not the moment, nor a wchan of "0" read as the process
// ran again after its stat said it slept. Where the kernel does not name the function, whether it
// sleeps at all.
bool blocked(pid_t pid)
{
    static const bool named = kernel_names_waits();
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(") ");
    if (paren == std::string::npos || stat.compare(paren + 2, 1, "S") != 0)
        return false;
    std::string wchan = read_file("/proc/" + std::to_string(pid) + "/wchan");
    if (!named && (wchan.empty() || wchan == "0"))
        return true;
    return wchan == "wait_for_partner" || wchan.find("pipe_") != std::string::npos;
}

// Whether one of the process's descriptors is open on path.
bool has_open(pid_t pid, const std::string &path)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent *e = readdir(dir)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target);
        found |= n > 0 && path == std::string(target, n);
    }
    closedir(dir);
    return found;
}

// Whether the moment for opts' break signal has come.
bool break_due(pid_t pid, const run_options &opts)
{
    if (!takes(pid, opts.break_signal))
        return false;
    return opts.break_open.empty() ? blocked(pid) : has_open(pid, opts.break_open);
}

}

run_result run_kelvane(const run_options &opts)
{
    const std::string folder = make_temp_folder("e2e"), tracefile = folder + "/trace.vcd";
    if (opts.housedef)
        write_file(folder + "/house.def", *opts.housedef);
    if (opts.housedef_folder && mkdir((folder + "/house.def").c_str(), 0755) != 0)
        throw std::runtime_error("mkdir house.def failed");
    for (const auto &f : opts.files) {
        std::filesystem::create_directories(std::filesystem::path(folder + "/" + f.first).parent_path());
        write_file(folder + "/" + f.first, f.second);
    }
    if (opts.prepare)
        opts.prepare(folder);

    std::map<std::string, std::string> env = { { "KELVANE_CLOCK", "virtual" },
                                               { "KELVANE_TRACE", tracefile },
                                               { "HOME", folder + "/" + RUN_HOME },
                                               { "XDG_CONFIG_HOME", folder + "/" + RUN_CONFIG } };
    for (const auto &kv : opts.env)
        env[kv.first] = kv.second;
    std::vector<std::string> envtext = child_environment(env);
    std::vector<std::string> argtext = { opts.program.empty() ? TESTED_PROGRAM : opts.program };
    argtext.insert(argtext.end(), opts.args.begin(), opts.args.end());
    std::vector<char *> argv = exec_pointers(argtext), envp = exec_pointers(envtext);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string outfile = folder + "/stdout.txt";
    int terminal = -1;
    if (opts.stdout_to == run_options::OUT_TERMINAL) {
        // A pseudo-terminal, read as out[0]; it ends when the program has closed its side.
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        dup3(master, out[0], O_CLOEXEC);
        close(master);
    }
    bool drain_later = opts.stdout_to == run_options::OUT_FULL_PIPE;
    if (drain_later) {
        fcntl(out[1], F_SETFL, O_NONBLOCK);
        static const char fill[4096] = {};
        while (write(out[1], fill, sizeof fill) > 0) {
        }
        while (write(out[1], fill, 1) > 0) {
        }
    }
    // A reader that has gone before the program starts, not one that the parent closes while the
    // program may already write.
    if (opts.stdout_to == run_options::OUT_GONE)
        close(out[0]);
    pid_t pid = fork_tied();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(opts.merge_stderr ? out[1] : err[1], 2);
        if (opts.stdout_to == run_options::OUT_CLOSED)
            close(1);
        else if (opts.stdout_to == run_options::OUT_FULL)
            dup2(open("/dev/full", O_WRONLY | O_CLOEXEC), 1);
        else if (opts.stdout_to == run_options::OUT_FILE)
            dup2(open(outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
        else if (opts.stdout_to == run_options::OUT_TERMINAL)
            for (int fd : { 1, 2 })
                dup2(terminal, fd);
        if (opts.file_size_limit) {
            struct rlimit limit = { (rlim_t)opts.file_size_limit, (rlim_t)opts.file_size_limit };
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (opts.close_stderr)
            close(2);
        // As a user runs it: file permissions hold even when the tests run as root.
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        if (chdir(folder.c_str()) == 0)
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (terminal >= 0)
        close(terminal);

    run_result r;
    r.folder = folder;
    struct pollfd fds[2] = { { opts.stdout_to == run_options::OUT_GONE ? -1 : out[0], POLLIN, 0 }, { err[0], POLLIN, 0 } };
    std::string *sinks[2] = { &r.out, &r.err };
    int open_fds = fds[0].fd < 0 ? 1 : 2;
    if (drain_later)
        fds[0].events = 0;
    time_t deadline = time(nullptr) + 120;
    bool break_sent = opts.break_signal == 0;
    while (open_fds > 0) {
        if (poll(fds, 2, break_sent ? 1000 : 10) < 0 && errno != EINTR)
            break;
        if (!break_sent && break_due(pid, opts)) {
            kill(pid, opts.break_signal);
            break_sent = true;
            deadline = time(nullptr) + 10;
        }
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (drain_later && !r.err.empty()) {
            fds[0].events = POLLIN;
            drain_later = false;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (struct pollfd &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    r.cpu_s = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (opts.stdout_to == run_options::OUT_FILE)
        r.out = read_file(outfile);
    r.killed_by = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

    r.vcd = read_file(tracefile);
    if (!r.vcd.empty())
        r.tr = parse_vcd(r.vcd);
    std::string cleanup = "rm -rf '" + folder + "'";
    if (system(cleanup.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", folder.c_str());
    return r;
}

std::vector<uint16_t> frame_words(const std::vector<cm17a_event> &events)
{
    std::vector<uint16_t> words;
    for (const cm17a_event &e : events)
        if (e.kind == cm17a_event::FRAME)
            words.push_back(e.word);
    return words;
}

std::string event_summary(const std::vector<cm17a_event> &events)
{
    std::string s;
    for (const cm17a_event &e : events) {
        if (!s.empty())
            s += ' ';
        char word[8];
        switch (e.kind) {
        case cm17a_event::RESET:
            s += 'R';
            break;
        case cm17a_event::FRAME:
            snprintf(word, sizeof word, "%04X", e.word);
            s += word;
            break;
        case cm17a_event::VIOLATION:
            s += "V(" + e.what + ")";
            break;
        }
    }
    return s;
}
