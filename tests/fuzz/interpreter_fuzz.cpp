// Fuzz target: the interpreter run on the virtual clock with any house.def and any unit lists and
// command texts, the transmitter model decoding both ports, once with a reset before each group and
// once after a single reset. Every line echoed must have one of the interpreter's shapes, and what
// COM1 received must be, in order, the words of the echoed groups, each word twice, and the words the
// run gives back; nothing may reach COM2. A group echoed and not sent is noted, and the machine's
// vector is left as found.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm17a.h"
#include "command.h"
#include "errors.h"
#include "fasttimr.h"
#include "housedef.h"
#include "platform/host/pc/cm17a_model.h"
#include "platform/host/pc/pc_model.h"
#include "platform/machine.h"
#include "platform/pc.h"
#include "run.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "interpreter property broken: %s\n%s\n", what, detail.c_str());
    abort();
}

void check(bool ok, const char *what, const std::string &detail = "")
{
    if (!ok)
        fail(what, detail);
}

// The transmitter model behind a port, keeping what it decoded.
class decoding_line : public line_endpoint {
public:
    explicit decoding_line(std::vector<cm17a_event> *events) : events_(events) {}
    bool write(uint64_t ns, uint8_t, uint8_t mcr) override
    {
        model_.lines(ns, mcr & UART_MCR_DTR, mcr & UART_MCR_RTS);
        return true;
    }
    void finish(uint64_t ns) override
    {
        model_.finish(ns);
        *events_ = model_.take_events();
    }

private:
    std::vector<cm17a_event> *events_;
    cm17a_model model_;
};

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// What the transmitter must report for one echo line of a group, "A1 ON" or "C DIM", in order; the
// group's house piece alone ("House A, ") gives none. Fails on a line that is no echo.
std::vector<std::string> meanings_of_echo(const std::string &line)
{
    check(starts_with(line, "House ") && line.size() >= 9 && line[6] >= 'A' && line[6] <= 'P' &&
              line.compare(7, 2, ", ") == 0,
          "an echo begins with its house piece", line);
    char house = line[6];
    std::string rest = line.substr(9);
    if (rest.empty())
        return {};
    bool all = starts_with(rest, "all units, ");
    std::string number;
    if (all) {
        rest = rest.substr(10);
    } else {
        check(starts_with(rest, "unit "), "a unit piece follows the house piece", line);
        size_t comma = rest.find(',');
        check(comma != std::string::npos, "the unit piece ends in a comma", line);
        number = rest.substr(5, comma - 5);
        check(all_digits(number) && (number == "0" || number[0] != '0'), "a unit number without leading zeros", line);
        rest = rest.substr(comma + 1);
    }
    static const char *const commands[] = { " ON", " OFF", " DIM", " BRIGHT", " UKNOWN!" };
    bool known = false;
    for (const char *c : commands)
        known |= rest == std::string(" ") + c;
    check(known, "the command piece is one of the command words", line);
    std::string command = rest.substr(2);
    std::vector<std::string> units;         // the units 1 to 16 the group names
    for (int unit = 1; unit <= 16; unit++)
        if (all || number == std::to_string(unit))
            units.push_back(std::to_string(unit));
    if (command == "UKNOWN!" || units.empty())
        return {};
    if (command == "DIM" || command == "BRIGHT")
        return { std::string(1, house) + " " + command };
    std::vector<std::string> meanings;
    for (const std::string &unit : units)
        meanings.push_back(std::string(1, house) + unit + " " + command);
    return meanings;
}

std::string summary(const std::vector<std::string> &items)
{
    std::string s;
    for (const std::string &i : items)
        s += i + ";";
    return s;
}

// What a run echoed and how it ended.
struct run_end {
    std::string echo;
    int notes;              // the notes it gave
    int skipped, nwords;    // as the run counted them
    std::vector<uint16_t> words;    // as its sent hook heard of them
};

// The reports that the echo allows, checking the shape of every line of it; a reset before each group
// sent when reset, else one before them all.
std::vector<std::string> expected_reports(const run_end &end, bool reset)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = end.echo.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(end.echo.substr(from, nl - from));
    lines.push_back(end.echo.substr(from));

    check(lines[0].empty(), "every echo line begins with a newline", end.echo);
    std::vector<std::string> reports;
    if (!reset)
        reports.push_back("R");
    bool skipped = false;       // a group echoed and not sent
    for (size_t k = 1; k < lines.size(); k++) {
        const std::string &line = lines[k];
        if (line == "Unknown unit name!") {
            check(lines[k - 1].size() == 9 && starts_with(lines[k - 1], "House "), "an unknown unit follows a house piece", end.echo);
            skipped = true;
            continue;
        }
        if (line.size() == 9)
            check(k + 1 < lines.size() && lines[k + 1] == "Unknown unit name!",
                  "a house piece alone is followed by an unknown unit", end.echo);
        std::vector<std::string> m = meanings_of_echo(line);
        skipped |= line.size() > 9 && m.empty();
        if (!m.empty() && reset)
            reports.push_back("R");
        for (const std::string &meaning : m) {
            reports.push_back(meaning);
            reports.push_back(meaning);
        }
    }
    check(!skipped || end.notes > 0, "every group echoed and not sent has its note", end.echo);
    check(end.notes == end.skipped, "every piece not sent is counted and noted once", end.echo);
    return reports;
}

std::vector<std::string> decoded_reports(const std::vector<cm17a_event> &events)
{
    std::vector<std::string> reports;
    for (const cm17a_event &e : events) {
        if (e.kind == cm17a_event::VIOLATION)
            fail("the transmitter sees no break of its protocol", describe(e));
        if (e.kind == cm17a_event::RESET) {
            reports.push_back("R");
            continue;
        }
        std::string meaning = x10_meaning(e.word);
        if (meaning == "unknown")
            fail("every word is a command word", describe(e));
        reports.push_back(meaning);
    }
    return reports;
}

int notes;

void count_note(void *, const char *, va_list)
{
    notes++;
}

void keep_word(void *words, uint16_t word)
{
    ((std::vector<uint16_t> *)words)->push_back(word);
}

// Runs the pairs of args through the interpreter with the definitions hd, COM1's transmitter decoded
// into *com1 and COM2's into *com2.
run_end run_pairs(const HOUSEDEFS *hd, const std::vector<std::string> &args, bool reset,
                  std::vector<cm17a_event> *com1, std::vector<cm17a_event> *com2)
{
    pc_config config;
    config.com[0] = std::make_unique<decoding_line>(com1);
    config.com[1] = std::make_unique<decoding_line>(com2);
    std::string error;
    MACHINE *pc = pc_bring_up(std::move(config), &error);
    check(pc != nullptr, "the model comes up", error);
    char *text = nullptr;
    size_t length = 0;
    run_end end = { "", 0, 0, 0, {} };
    RUN run = {};
    run.echo = open_memstream(&text, &length);
    run.reset = reset;
    run.note = count_note;
    run.opaque = &end.words;
    run.sent = keep_word;
    RunOpen(&run, pc, serial_base(pc, 1));
    notes = 0;
    if (!reset)
        check(Cm17aReset(&run.tx) == ERR_NONE, "the reset runs to its end");
    for (size_t k = 0; k + 1 < args.size(); k += 2) {
        int err = DoCommand(hd, args[k].c_str(), args[k + 1].c_str(), &run);
        check(err == (args[k].size() >= UNITSLEN ? ERR_TOOLONG : ERR_NONE), "a run ends only for a unit list too long");
    }
    RunClose(&run, 1);
    check(getvect(pc, VEC_TIMER) == BIOS_TIMER_HANDLER, "vector 8 holds the BIOS handler again");
    pc_shut_down(pc);
    fclose(run.echo);
    end.echo.assign(text, length);
    free(text);
    end.notes = notes;
    end.skipped = run.skipped;
    end.nwords = run.nwords;
    return end;
}

}

// The input: house.def, then the unit lists and command texts, each part ended by a NUL byte (the last
// part need not be). An empty first part stands for no house.def.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t n = 0; n < size; n++) {
        if (data[n] == 0)
            parts.emplace_back();
        else
            parts.back() += (char)data[n];
    }
    static HOUSEDEFS hd;
    FILE *f = parts[0].empty() ? nullptr : fmemopen(&parts[0][0], parts[0].size(), "r");
    int err = ReadHouseDefs(&hd, f, nullptr);
    if (f)
        fclose(f);
    if (err != ERR_NONE)
        return 0;           // the reader's own target checks its errors
    std::vector<std::string> args(parts.begin() + 1, parts.end());

    for (bool reset : { true, false }) {
        std::vector<cm17a_event> com1, com2;
        run_end end = run_pairs(&hd, args, reset, &com1, &com2);
        std::vector<std::string> expected = expected_reports(end, reset), decoded = decoded_reports(com1);
        if (decoded != expected)
            fail("COM1 received the words of the echoed groups, each twice, after their resets",
                 end.echo + "\nexpected " + summary(expected) + "\ndecoded  " + summary(decoded));
        std::vector<std::string> kept;
        for (uint16_t w : end.words)
            kept.push_back(x10_meaning(w));
        std::vector<std::string> sent;
        for (const std::string &d : decoded)
            if (d != "R")
                sent.push_back(d);
        std::vector<std::string> once;
        for (size_t n = 0; n < sent.size(); n += 2)
            once.push_back(sent[n]);
        check(kept == once, "the run gives back the words sent", summary(kept) + "\n" + summary(once));
        check(2 * end.nwords == (int)(decoded.size() - std::count(decoded.begin(), decoded.end(), "R")),
              "the run counts every word sent");
        check(com2.empty(), "nothing reaches COM2");
    }
    return 0;
}
