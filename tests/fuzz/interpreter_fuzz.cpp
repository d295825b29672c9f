// Fuzz target: the program run on the virtual clock with any house.def and any unit lists and command
// texts after the port, the transmitter model decoding both ports. Every line printed must have one of
// the program's shapes, and what COM1 received must be, in order, the words of the echoed groups,
// each group after its own reset and each word twice; nothing may reach COM2. A group echoed and not
// sent is noted for the diagnostics, and a normal end after a note has exit code 2.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kelvane.h"
#include "platform/host/cm17a_model.h"
#include "platform/host/pc_model.h"
#include "platform/pc.h"
#include "platform/platform.h"
#include "program_run.h"

int kelvane_main(int argc, char *argv[]);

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

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// An error line of the program, which ends its output.
bool is_error(const std::string &line)
{
    static const char *const fixed[] = {
        "Error: Unit list too long; at most 99 characters!",
        "Error: Missing ON/OFF argument!.",
    };
    for (const char *f : fixed)
        if (line == f)
            return true;
    if (starts_with(line, "Error: Cannot read house definitions file ") && ends_with(line, "."))
        return true;
    if (starts_with(line, "Error: Name too long at line ") && ends_with(line, "; at most 39 characters!"))
        return all_digits(line.substr(29, line.size() - 29 - 24));
    if (starts_with(line, "Error: Duplicate definition ") && ends_with(line, "."))
        return line.find(" at line ") != std::string::npos;
    if (starts_with(line, "Error: Too many definitions at line ") && ends_with(line, "; at most 64!"))
        return all_digits(line.substr(36, line.size() - 36 - 13));
    return false;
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

// The reports that the output allows, checking the shape of every line of it.
std::vector<std::string> expected_reports(const program_end &end)
{
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = end.out.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(end.out.substr(from, nl - from));
    lines.push_back(end.out.substr(from));

    check(lines.size() >= 2 && lines[0].empty() && lines[1] == "kelvane version 1.3", "the banner comes first", end.out);
    size_t k = 2;
    if (k < lines.size() && starts_with(lines[k], "Using house definitions file ") && ends_with(lines[k], "."))
        k++;
    std::vector<std::string> reports;
    bool skipped = false;       // a group echoed and not sent
    for (; k + 1 < lines.size(); k++) {
        const std::string &line = lines[k];
        if (line == "Unknown unit name!") {
            check(lines[k - 1].size() == 9 && starts_with(lines[k - 1], "House "), "an unknown unit follows a house piece", end.out);
            skipped = true;
            continue;
        }
        check(!is_error(line), "an error is the last thing printed", end.out);
        if (line.size() == 9)
            check(lines[k + 1] == "Unknown unit name!", "a house piece alone is followed by an unknown unit", end.out);
        std::vector<std::string> m = meanings_of_echo(line);
        skipped |= line.size() > 9 && m.empty();
        if (!m.empty())
            reports.push_back("R");
        for (const std::string &meaning : m) {
            reports.push_back(meaning);
            reports.push_back(meaning);
        }
    }
    const std::string &last = lines.back();
    if (end.exited) {
        check(end.code == 1 && is_error(last), "an end through exit is an error with exit code 1", end.out);
    } else {
        check(last.empty(), "the normal end is a newline", end.out);
        check(end.code == (end.notes ? 2 : 0), "the normal end has exit code 2 after a note, else 0", end.out);
    }
    check(!skipped || end.notes > 0, "every group echoed and not sent has its note", end.out);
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

// A folder of the target's own for house.def.
const std::string &own_folder()
{
    static std::string folder;
    if (folder.empty()) {
        char dir[] = "/tmp/kelvane-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        folder = dir;
        program_folder(folder);
        atexit([] {
            unlink((folder + "/house.def").c_str());
            rmdir(folder.c_str());
        });
    }
    return folder;
}

}

// The input: house.def, then the arguments after the port, each part ended by a NUL byte (the last
// part need not be). An empty first part stands for no house.def.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string housedef = own_folder() + "/house.def";
    std::vector<std::string> parts(1);
    for (size_t n = 0; n < size; n++) {
        if (data[n] == 0)
            parts.emplace_back();
        else
            parts.back() += (char)data[n];
    }
    static std::string written;     // house.def as the run before left it, "" for none
    if (parts[0] != written) {
        unlink(housedef.c_str());
        if (!parts[0].empty()) {
            FILE *f = fopen(housedef.c_str(), "wb");
            fwrite(parts[0].data(), 1, parts[0].size(), f);
            fclose(f);
        }
        written = parts[0];
    }
    std::vector<std::string> args = { "kelvane", "1" };
    args.insert(args.end(), parts.begin() + 1, parts.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<cm17a_event> com1, com2;
    pc_config config;
    config.com[0] = std::make_unique<decoding_line>(&com1);
    config.com[1] = std::make_unique<decoding_line>(&com2);
    pc_bring_up(std::move(config));
    numdefs = 0;
    lineknt = 0;
    port = 0;
    oldmcr = 0;
    skipped = 0;
    program_end end = run_program([&argv] { return kelvane_main((int)argv.size() - 1, argv.data()); });
    check(getvect(VEC_TIMER) == BIOS_TIMER_HANDLER, "vector 8 holds the BIOS handler again", end.out);
    if (!end.exited)
        check(inb(COM1_BASE + UART_MCR) == 0, "the normal end writes the lines back", end.out);
    pc_shut_down();

    std::vector<std::string> expected = expected_reports(end), decoded = decoded_reports(com1);
    if (decoded != expected)
        fail("COM1 received the words of the echoed groups, each after its reset and twice",
             end.out + "\nexpected " + summary(expected) + "\ndecoded  " + summary(decoded));
    check(com2.empty(), "nothing reaches COM2");
    return 0;
}
