// cm17a-monitor: decodes what a DOS program in DOSBox sends to a CM17A transmitter on its serial port.
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/host/pc/cm17a_model.h"

static const char USAGE[] =
    "Usage: cm17a-monitor PORT\n"
    "       cm17a-monitor -h|--help|-V|--version\n"
    "\n"
    "Listens on 127.0.0.1:PORT for the null-modem connection of a DOSBox serial port and decodes\n"
    "what a program sends on its DTR and RTS lines to a CM17A transmitter. Start it first, then\n"
    "DOSBox with, in the [serial] section of its configuration:\n"
    "\n"
    "    serial1=nullmodem server:127.0.0.1 port:PORT transparent:0\n"
    "\n"
    "It prints one line for each frame (the command word in hex and its meaning, such as\n"
    "\"0x6000 A1 ON\"), each reset of the transmitter (with how long its power was off) and each\n"
    "break of the protocol, and ends when DOSBox closes the connection, or on SIGINT or SIGTERM.\n"
    "PORT 0 takes any free port; the port is shown on standard error.\n"
    "\n"
    "DOSBox paces its time only to about a millisecond, so the order of the line changes is checked\n"
    "exactly and their durations loosely: no bit state counts as too short, and 1.5 s of standby\n"
    "after power-up are enough.\n"
    "\n"
    "Options:\n"
    "  -h, --help     this text\n"
    "  -V, --version  the name and the version\n";

// DOSBox sends each change of the modem lines as ESCAPE and a byte of the lines; a data byte that
// equals ESCAPE comes doubled.
#define ESCAPE      0xFF
// Bits of the byte after ESCAPE: 0xFF 0x02 means DTR on and RTS off, 0xFF 0x03 both on.
#define LINE_RTS    0x01
#define LINE_DTR    0x02

// The limits that the usage text promises, in nanoseconds: no shortest bit state, and 1.5 s of
// standby after power-up. Change the text with them.
static const cm17a_timing loose = { 0, 1500000000 };

// Set by the handler and never cleared; wait_readable polls it. volatile sig_atomic_t is the type
// a handler may write while the main code reads.
static volatile sig_atomic_t stopped;

// Does no more than set the flag, since stdio must not be called from a handler. The main loop
// then ends by itself and still prints the last events.
static void on_signal(int)
{
    stopped = 1;
}

// The monotonic clock does not jump when the time of day is set. The cast comes before the
// multiplication so that it is done in 64 bits.
static uint64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void print_events(cm17a_model &model)
{
    for (const cm17a_event &e : model.take_events())
        printf("%s\n", describe(e).c_str());
    // Without the flush the lines would sit in the buffer when the output goes to a pipe or a
    // file.
    fflush(stdout);
}

// The null-modem byte stream as line changes for the model; an escape pair may be split across reads.
class line_stream {
public:
    explicit line_stream(cm17a_model &model) : model_(model) {}

    // Works through n bytes that all get the same time ns. For FF 02 41 FF FF the first pair sets
    // DTR on and RTS off, 41 is skipped as data, and the last pair is a doubled data byte that
    // changes nothing. escaped_ outlives the call, so an FF at the end of one read still pairs
    // with the first byte of the next.
    void feed(uint64_t ns, const unsigned char *p, size_t n)
    {
        for (; n > 0; p++, n--) {
            if (!escaped_) {
                escaped_ = *p == ESCAPE;        // a data byte means nothing to the transmitter
            } else {
                escaped_ = false;
                if (*p != ESCAPE)               // ESCAPE twice is a data byte
                    change(ns, *p & LINE_DTR, *p & LINE_RTS);
            }
        }
    }

private:
    // Passes on real changes only: FF 02 sent twice reaches the model once. Both lines start as
    // off, so a first report of both off is not passed on either.
    void change(uint64_t ns, bool dtr, bool rts)
    {
        if (dtr != dtr_ || rts != rts_)
            model_.lines(ns, dtr, rts);
        dtr_ = dtr;
        rts_ = rts;
    }

    // A reference, so the model must outlive the stream; main declares it first.
    cm17a_model &model_;
    bool escaped_ = false;
    bool dtr_ = false, rts_ = false;
};

static int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Lets the monitor start again on the same port while an old connection is still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Loopback only: other machines cannot connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&addr, sizeof addr) < 0 || listen(fd, 1) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the socket for its port, because for PORT 0 the system has chosen one at bind.
static int bound_port(int fd)
{
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    return ntohs(addr.sin_port);
}

// Waits until fd can be read, or a signal ends the monitor: gives 0 then.
static bool wait_readable(int fd)
{
    pollfd p = { fd, POLLIN, 0 };
    // A signal makes poll return -1 and the loop looks at stopped again. One that lands between
    // that look and poll is noticed after 200 ms at the latest. A closed or broken connection
    // counts as readable too, and the read that follows tells which it is.
    while (!stopped)
        if (poll(&p, 1, 200) > 0)
            return true;
    return false;
}

// Reads the options and the port into *port. Gives the exit status when the run ends here (after
// the help, the version or an error), or -1 to go on.
static int read_command_line(int argc, char *argv[], long *port)
{
    static const struct option longs[] = {
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, 'V' },
        { nullptr, 0, nullptr, 0 },
    };
    // Turns off getopt's own messages; the ones below take their place.
    opterr = 0;
    for (;;) {
        // getopt_long moves optind on, so the index of the word is kept for the message. A long
        // option is shown as that whole word, a short one by its letter, since -xh holds two in
        // one word.
        int at = optind;
        // The plus stops at the first word that is not an option, so "5000 -h" counts as two
        // operands and is refused.
        int c = getopt_long(argc, argv, "+hV", longs, nullptr);
        if (c == -1)
            break;
        if (c == 'h') {
            fputs(USAGE, stdout);
            return 0;
        }
        if (c == 'V') {
            printf("cm17a-monitor %s\n", VERSION);
            return 0;
        }
        if (strncmp(argv[at], "--", 2) == 0)
            fprintf(stderr, "cm17a-monitor: unknown option %s; cm17a-monitor -h lists the options\n", argv[at]);
        else
            fprintf(stderr, "cm17a-monitor: unknown option -%c; cm17a-monitor -h lists the options\n", optopt);
        return 1;
    }
    if (argc - optind != 1) {
        fprintf(stderr, "cm17a-monitor: %s; cm17a-monitor -h says more\n",
                optind == argc ? "no PORT given" : "one PORT only");
        return 1;
    }
    const char *text = argv[optind];
    char *end;
    *port = strtol(text, &end, 10);
    // Refuses an empty word and anything after the digits, such as 80x. A number too big for long
    // comes back as LONG_MAX or LONG_MIN and fails the range check.
    if (*text == 0 || *end != 0 || *port < 0 || *port > 65535) {
        fprintf(stderr, "cm17a-monitor: %s: not a TCP port\n", text);
        return 1;
    }
    return -1;
}

int main(int argc, char *argv[])
{
    long port;
    int status = read_command_line(argc, argv, &port);
    if (status >= 0)
        return status;

    // The handlers are in place before the wait for DOSBox, so a signal there ends the run with
    // status 0.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int server = listen_on((int)port);
    if (server < 0) {
        fprintf(stderr, "cm17a-monitor: 127.0.0.1:%ld: %s\n", port, strerror(errno));
        return 1;
    }
    // Goes to standard error so that standard output holds nothing but decoded events.
    fprintf(stderr, "cm17a-monitor: listening on 127.0.0.1:%d\n", bound_port(server));
    if (!wait_readable(server))
        return 0;
    int conn = accept(server, nullptr, nullptr);
    // One connection is served per run, so the listening socket is closed as soon as accept
    // returns.
    close(server);
    if (conn < 0) {
        fprintf(stderr, "cm17a-monitor: accept: %s\n", strerror(errno));
        return 1;
    }

    // Times given to the model count from the accepted connection, not from the start of the
    // program.
    uint64_t start = now_ns();
    cm17a_model model(loose);
    line_stream stream(model);
    unsigned char buf[4096];
    while (wait_readable(conn)) {
        ssize_t n = read(conn, buf, sizeof buf);
        // 0 means DOSBox closed the connection and -1 a read error; both end the loop as a signal
        // does, and the steps after it still run.
        if (n <= 0)
            break;
        stream.feed(now_ns() - start, buf, n);
        print_events(model);
    }
    // Gives the model the end time, then prints once more for events that this last step adds.
    model.finish(now_ns() - start);
    print_events(model);
    close(conn);
    return 0;
}
