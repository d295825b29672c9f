// The options before the port and where the program finds house.def and kelvane.conf, through the
// built program on the virtual clock with the simulated transmitter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "child_support.h"
#include "console_text.h"
#include "harness.h"

namespace {

// Runs the built program once or more for each case, with chosen arguments, environment variables
// and files in a folder of its own, and compares its standard output, standard error and exit code
// with texts written out in full. Most cases are rows of a table: a parameterised test turns the
// row into run_options, run_kelvane carries it out, and the run_result is checked against the
// row's remaining fields. The name lamps stands for A1 in one definitions text and for B2 in the
// other, so the echo alone tells which file was read. Whether a trace was written separates errors
// found before the machine is brought up from those found after it.
const std::string LAMPS_A1 = "lamps a1\n", LAMPS_B2 = "* the other one\nlamps b2\n";
// The tail of the errors for an unknown option and for a missing value. Those texts end at the
// exclamation mark, without the newline that closes the output of a run that gets through its
// groups.
const std::string SEE_HELP = "; kelvane -h lists the options!";

// The machine was brought up: the trace was written.
bool touched(const run_result &r)
{
    // This says nothing of success: a bad port, an absent port and a definitions file that cannot
    // be read all end with code 1 after the trace was begun, while a refused option ends with code
    // 1 and no trace.
    return !r.vcd.empty();
}

// The usage text is taken from a run without arguments rather than written out here, so a change
// of its wording needs no change in this test; what the help adds to it is looked for piece by
// piece.
TEST(Options, HelpIsTheUsageTextWithTheOptionsAndTouchesNothing)
{
    run_result usage = run_kelvane({ {}, std::nullopt, {} });
    ASSERT_EQ(usage.code, 0);
    const std::string usage_lines = usage.out.substr(0, usage.out.size() - 1);     // without the final "\n"

    run_result help = run_kelvane({ { "-h" }, std::nullopt, {} });
    EXPECT_EQ(help.code, 0);
    // With 0 as its position, rfind can match at the very start and nowhere else, so this asks
    // whether the help begins with the usage text.
    EXPECT_EQ(help.out.rfind(usage_lines, 0), 0u) << help.out;
    EXPECT_EQ(help.out.back(), '\n');
    // The search starts behind the usage text, so a mention there does not count. The newline and
    // two blanks ahead of an option ask for a line of its own. The last entry is the system's
    // folder as this build names it, a relative path.
    for (const char *option : { "\n  -h, --help, /?", "\n  -V, --version", "\n  -d, --device DEVICE", "\n  -n, --dry-run",
                                "\n  -f, --file FILE", "\n  --  ", "\n  KELVANE_COM1, KELVANE_COM2", "\n  KELVANE_CLOCK", "\n  KELVANE_TRACE",
                                "\n  kelvane.conf", "then in etc/kelvane\n" })
        EXPECT_NE(help.out.find(option, usage_lines.size()), std::string::npos) << option;
    EXPECT_FALSE(touched(help));
    EXPECT_EQ(help.err, "");

    // Every spelling gives the same text, and what follows the option does not count.
    for (std::vector<std::string> args : { std::vector<std::string>{ "--help" }, { "/?" }, { "-f", "x.def", "/?" },
                                           { "-h", "--bogus" }, { "--he" }, { "-hV" }, { "-h", "1", "a1", "on" },
                                           { "-f", "--", "/?" } }) {
        // In two of the lists -f takes the next argument as its value whatever it looks like:
        // "x.def", which no run here has, is not opened, and "--" does not end the options, so /?
        // is still read as one. In "-hV" and "-h --bogus" the help comes first and the rest is not
        // looked at.
        run_result r = run_kelvane({ args, std::nullopt, {} });
        EXPECT_EQ(r.out, help.out) << args[0];
        EXPECT_EQ(r.code, 0) << args[0];
        EXPECT_FALSE(touched(r)) << args[0];
    }
}

TEST(Options, TheBuiltProgramLooksInEtcKelvane)
{
    // The program that is installed, as against the one the tests run; --help reads no file.
    FILE *p = popen("HOME=/nonexistent XDG_CONFIG_HOME=/nonexistent " KELVANE_INSTALLED_BIN " --help", "r");
    // popen succeeds as soon as the shell is started, even if the program is not there. That would
    // show below, as a status from pclose other than 0 and a text that is not found.
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    // The output is read to its end before pclose, which waits for the child; a child still
    // writing into a pipe that nobody reads could block or be ended by a signal. Only the n bytes
    // just read are appended, since fread adds no terminating zero.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    // The slash makes the difference: the tests' own build says "then in etc/kelvane", which does
    // not contain this text.
    EXPECT_NE(out.find("then in /etc/kelvane\n"), std::string::npos) << out;
}

// One command line and all that is expected of it. The output is compared whole, so a row also
// shows that nothing else was printed.
struct option_case {
    const char *what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
    int code;
    bool touched;
    // Left empty, standard error is not checked at all; a row cannot use it to ask for an empty
    // one.
    std::string err = "";
};

// GoogleTest finds this overload through the namespace of its argument and prints the row's
// description where it would otherwise print the bytes of the struct. It has to stay in the same
// namespace as the type.
void PrintTo(const option_case &c, std::ostream *os)
{
    *os << c.what;
}

class Option : public ::testing::TestWithParam<option_case> {};

TEST_P(Option, GivesItsTextCodeAndMachine)
{
    const option_case &c = GetParam();
    run_options o{ c.args, std::nullopt, c.env };
    // The file is there in every run, but its name is not one the program looks for by itself, so
    // B2 in the echo means that -f was obeyed. With std::nullopt the run gets no house.def either.
    o.files = { { "other.def", LAMPS_B2 } };
    run_result r = run_kelvane(o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(touched(r), c.touched);
    if (!c.err.empty()) {
        EXPECT_EQ(r.err, c.err);
    }
}

// The strings from here on go into the table below. Objects of one source file are initialised in
// the order of their definitions, so they must stay above it. This one takes COM1 away through the
// environment, so that an echo for A1 proves that -d sim came out on top.
const std::map<std::string, std::string> NO_COM1 = { { "KELVANE_COM1", "none" } };
const std::string COM1_ABSENT = "\nError: COM1 (at 0) not available.";
const std::string USING_OTHER = "\nUsing house definitions file other.def.";

// The last two columns are the exit code and whether the machine was touched. "--d" is refused
// because it fits both --device and --dry-run, while "--de" fits one of them. In a cluster the
// letters are taken from left to right: "-Vq" prints the version before q is seen, "-qV" fails at
// q, and in "-nfother.def" n takes no value, so f gets the rest as its file. After the port
// nothing is an option any more: "-a1" is a unit list whose dash is passed over, and "-h" is an
// unknown command, which gives code 2.
const option_case kOptionCases[] = {
    { "-V", { "-V" }, {}, "kelvane 1.3\n", 0, false },
    { "--version", { "--version", "1", "a1", "on" }, {}, "kelvane 1.3\n", 0, false },
    { "--version abbreviated", { "--vers" }, {}, "kelvane 1.3\n", 0, false },
    { "unknown long option", { "--bogus", "1", "a1", "on" }, {}, BANNER + "\nError: Unknown option --bogus" + SEE_HELP, 1,
      false, "" },
    { "unknown short option", { "-x", "1" }, {}, BANNER + "\nError: Unknown option -x" + SEE_HELP, 1, false },
    { "unknown after a good one", { "-f", "other.def", "-q", "1" }, {}, BANNER + "\nError: Unknown option -q" + SEE_HELP,
      1, false },
    { "an unknown option inside a cluster, by itself", { "-qV", "1" }, {},
      BANNER + "\nError: Unknown option -q" + SEE_HELP, 1, false },
    { "-V first in a cluster ends the options", { "-Vq", "1" }, {}, "kelvane 1.3\n", 0, false },
    { "an abbreviation of two options", { "--d", "1" }, {}, BANNER + "\nError: Unknown option --d" + SEE_HELP, 1, false },
    { "a name longer than the option's", { "--versions" }, {}, BANNER + "\nError: Unknown option --versions" + SEE_HELP, 1,
      false },
    { "a value for an option without one", { "--help=now" }, {}, BANNER + "\nError: Unknown option --help=now" + SEE_HELP,
      1, false },
    { "-f without its value", { "-f" }, {}, BANNER + "\nError: Missing value for option -f" + SEE_HELP, 1, false },
    { "--file without its value", { "--file" }, {}, BANNER + "\nError: Missing value for option --file" + SEE_HELP, 1,
      false },
    { "--file= with an empty value", { "--file=", "1" }, {},
      BANNER + "\nError: Missing value for option --file=" + SEE_HELP, 1, false },
    { "--file with an empty value in the next argument", { "--file", "", "1" }, {},
      BANNER + "\nError: Missing value for option --file" + SEE_HELP, 1, false },
    { "an empty value inside a cluster, by itself", { "-nf", "", "1" }, {},
      BANNER + "\nError: Missing value for option -f" + SEE_HELP, 1, false },
    { "-d without its value", { "-d" }, {}, BANNER + "\nError: Missing value for option -d" + SEE_HELP, 1, false },
    { "-- ends the options", { "--", "1", "a1", "on" }, {}, BANNER + A1_ON + "\n", 0, true },
    { "-- before a port that looks like an option", { "--", "-1" }, {},
      BANNER + "\nError: Bad COM port argument; must be 1 or 2!", 1, true },
    { "/? after -- is a port", { "--", "/?" }, {}, BANNER + "\nError: Bad COM port argument; must be 1 or 2!", 1, true },
    { "after the port a unit list may begin with -", { "1", "-a1", "on" }, {}, BANNER + A1_ON + "\n", 0, true },
    { "after the port a command may look like an option", { "1", "a1", "-h" }, {},
      BANNER + echo('A', 1, "UKNOWN!") + "\n", 2, true },
    { "-f FILE", { "-f", "other.def", "1", "lamps", "on" }, {}, BANNER + USING_OTHER + B2_ON + "\n", 0, true },
    { "-fFILE", { "-fother.def", "1", "lamps", "on" }, {}, BANNER + USING_OTHER + B2_ON + "\n", 0, true },
    { "--file=FILE", { "--file=other.def", "1", "lamps", "on" }, {}, BANNER + USING_OTHER + B2_ON + "\n", 0, true },
    { "--file FILE", { "--file", "other.def", "1", "lamps", "on" }, {}, BANNER + USING_OTHER + B2_ON + "\n", 0, true },
    { "--fi=FILE abbreviated", { "--fi=other.def", "1", "lamps", "on" }, {}, BANNER + USING_OTHER + B2_ON + "\n", 0, true },
    { "-fFILE at the end of a cluster", { "-nfother.def", "1", "lamps", "on" }, {}, BANNER + USING_OTHER + B2_ON + "\n", 0,
      true },
    { "-f of a file that is not there", { "-f", "none.def", "1", "a1", "on" }, {},
      BANNER + "\nError: Cannot read house definitions file none.def.", 1, true,
      "kelvane: none.def: No such file or directory\nkelvane: Error: Cannot read house definitions file none.def.\n" },
    { "-d sim over the environment's none", { "-d", "sim", "1", "a1", "on" }, NO_COM1, BANNER + A1_ON + "\n", 0, true },
    { "--device=none over the default", { "--device=none", "1", "a1", "on" }, {}, BANNER + COM1_ABSENT, 1, true },
    { "--de=none abbreviated", { "--de=none", "1", "a1", "on" }, {}, BANNER + COM1_ABSENT, 1, true },
    { "--device for the port named next only", { "--device", "none", "2", "a1", "on" }, NO_COM1,
      BANNER + "\nError: COM2 (at 0) not available.", 1, true },
    { "-d with both options", { "-d", "sim", "-f", "other.def", "1", "lamps", "on" }, NO_COM1,
      BANNER + USING_OTHER + B2_ON + "\n", 0, true },
    { "-d of no device path", { "-d", "ttyUSB0", "1", "a1", "on" }, {}, "", 1, false,
      "kelvane: -d must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"ttyUSB0\"\n" },
    { "-d of a device on the virtual clock", { "-d", "/dev/ttyUSB0", "1", "a1", "on" }, {}, "", 1, false,
      "kelvane: the virtual clock cannot drive a real device (-d /dev/ttyUSB0)\n" },
};

INSTANTIATE_TEST_SUITE_P(Program, Option, ::testing::ValuesIn(kOptionCases));

// The "--" leaves no port behind it, so this is the same as a run without arguments. That holds
// even though -d none would make any port absent, as no port is asked for.
TEST(Options, OptionsAloneGiveTheUsageText)
{
    run_result usage = run_kelvane({ {}, std::nullopt, {} });
    run_result r = run_kelvane({ { "-d", "none", "--" }, std::nullopt, {} });
    EXPECT_EQ(r.out, usage.out);
    EXPECT_EQ(r.code, 0);
}

// Where house.def is found, first found wins.
struct search_case {
    const char *what;
    std::map<std::string, std::string> files;   // in the run's folder
    std::map<std::string, std::string> env;     // on top of the run's own HOME and XDG_CONFIG_HOME
    std::string found;                          // the file named, the run's folder as @; none: ""
    // A1_ON where the right file was read; with no file at all, the complaint about house L that
    // the first letter of lamps leads to.
    std::string echo;
};

void PrintTo(const search_case &c, std::ostream *os)
{
    *os << c.what;
}

// Carries nothing but the row type. The plain tests named Search further down do not use it:
// theirs derive from testing::Test, and the rows here run under the name HouseDef/Search, so the
// two do not clash.
class Search : public ::testing::TestWithParam<search_case> {};

TEST_P(Search, TakesTheFirstFileFound)
{
    const search_case &c = GetParam();
    run_options o{ { "1", "lamps", "on" }, std::nullopt, c.env };
    o.files = c.files;
    run_result r = run_kelvane(o);
    std::string found = c.found;
    // The run's folder is known only after the run, so a row writes @ for it:
    // "@/config/kelvane/house.def" becomes the folder followed by "/config/kelvane/house.def". For
    // an empty string, found[0] is the terminating zero, which is no @.
    if (found[0] == '@')
        found = r.folder + found.substr(1);
    EXPECT_EQ(r.out, BANNER + (found.empty() ? "" : "\nUsing house definitions file " + found + ".") + c.echo + "\n");
    EXPECT_EQ(r.code, found.empty() ? 2 : 0);  // without a file, lamps is read as groups and skipped
}

// Paths within the run's folder. The first two are where the run's own XDG_CONFIG_HOME and HOME
// lead, and the program names files there by their full path. The third is relative in this build,
// so the same string serves as the file to write and as the name to expect.
const std::string XDG = "config/kelvane/house.def", HOME_CONFIG = "home/.config/kelvane/house.def",
                  SYSTEM = "etc/kelvane/house.def";
// A lamps in A1 where the file should win, in B2 where it should not.
const search_case kSearchCases[] = {
    { "none anywhere", {}, {}, "", echo_no_unit('L') },   // lamps read as groups
    { "the current folder", { { "house.def", LAMPS_A1 } }, {}, "house.def", A1_ON },
    { "the user's folder", { { XDG, LAMPS_A1 } }, {}, "@/" + XDG, A1_ON },
    { "the system's folder", { { SYSTEM, LAMPS_A1 } }, {}, SYSTEM, A1_ON },
    { "the current folder first", { { "house.def", LAMPS_A1 }, { XDG, LAMPS_B2 }, { SYSTEM, LAMPS_B2 } }, {},
      "house.def", A1_ON },
    { "the user's folder before the system's", { { XDG, LAMPS_A1 }, { SYSTEM, LAMPS_B2 } }, {}, "@/" + XDG, A1_ON },
    { "~/.config without XDG_CONFIG_HOME", { { HOME_CONFIG, LAMPS_A1 }, { XDG, LAMPS_B2 }, { SYSTEM, LAMPS_B2 } },
      { { "XDG_CONFIG_HOME", "" } }, "@/" + HOME_CONFIG, A1_ON },
    { "~/.config for a relative XDG_CONFIG_HOME", { { HOME_CONFIG, LAMPS_A1 }, { XDG, LAMPS_B2 } },
      { { "XDG_CONFIG_HOME", "config" } }, "@/" + HOME_CONFIG, A1_ON },
    { "no ~/.config with XDG_CONFIG_HOME", { { HOME_CONFIG, LAMPS_B2 }, { SYSTEM, LAMPS_A1 } }, {}, SYSTEM, A1_ON },
    { "no user's folder without HOME", { { HOME_CONFIG, LAMPS_B2 }, { SYSTEM, LAMPS_A1 } },
      { { "XDG_CONFIG_HOME", "" }, { "HOME", "" } }, SYSTEM, A1_ON },
    { "a user's folder that is a file", { { "config", "" }, { SYSTEM, LAMPS_A1 } }, {}, SYSTEM, A1_ON },
};

// An XDG_CONFIG_HOME that is empty or relative counts as unset. In the row that sets it to
// "config", the B2 file lies just where the relative path would lead from the run's folder, so
// taking that path would show in the echo. A plain file standing where the user's folder should be
// counts as no file there, and the search goes on.
INSTANTIATE_TEST_SUITE_P(HouseDef, Search, ::testing::ValuesIn(kSearchCases));

// What counts as absent is passed over, but a name that exists and fails to open is an error. The
// system's folder holds a good file, so a search that went on would print A1 and end with 0.
TEST(Search, FileThatIsThereButCannotBeOpenedEndsTheSearch)
{
    run_options o{ { "1", "lamps", "on" }, std::nullopt, {} };
    // The .keep file is there for its folder: symlink does not create the folders on the way to
    // the new link.
    o.files = { { SYSTEM, LAMPS_A1 }, { "config/kelvane/.keep", "" } };
    // The assertion is allowed here because the lambda returns nothing. On failure it leaves the
    // lambda, not the test, which goes on to the run.
    o.prepare = [](const std::string &folder) {
        ASSERT_EQ(symlink("house.def", (folder + "/" + XDG).c_str()), 0);      // a link to itself
    };
    run_result r = run_kelvane(o);
    EXPECT_EQ(r.out, BANNER + "\nError: Cannot read house definitions file " + r.folder + "/" + XDG + ".");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kelvane: " + r.folder + "/" + XDG + ": Too many levels of symbolic links\n" +
                         "kelvane: Error: Cannot read house definitions file " + r.folder + "/" + XDG + ".\n");
    // The trace holds no change of this line, so the run ended before the timer was set to another
    // rate and there was nothing to put back.
    EXPECT_EQ(r.tr.count("PC.PIT0"), 0u);
}

// The ports from kelvane.conf under the environment and -d: the port is there (sim) or not (none).
struct config_case {
    const char *what;
    std::map<std::string, std::string> files;
    // These go ahead of the port, since an argument behind it is no longer read as an option.
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    const char *port;
    // A port that nothing sets is there, simulated. So false shows that a "none" was read and
    // held, and true beside a "none" shows that something else overrode it or that it was for the
    // other port.
    bool present;
};

void PrintTo(const config_case &c, std::ostream *os)
{
    *os << c.what;
}

class Config : public ::testing::TestWithParam<config_case> {};

TEST_P(Config, SetsThePortsUnderTheEnvironmentAndTheOption)
{
    const config_case &c = GetParam();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), { c.port, "a1", "on" });
    run_options o{ args, std::nullopt, c.env };
    o.files = c.files;
    run_result r = run_kelvane(o);
    // For port "1" and present false the expected text after the banner is "\nError: COM1 (at 0)
    // not available.", with no newline at its end.
    EXPECT_EQ(r.out, BANNER + (c.present ? A1_ON + "\n" : std::string("\nError: COM") + c.port + " (at 0) not available."));
    EXPECT_EQ(r.code, c.present ? 0 : 1);
}

// Lines of 100 bytes, comments but the last, which sets COM1 to none.
std::string long_file(int lines)
{
    std::string text;
    // Starts at 1, so it writes one comment fewer than lines and leaves the last line for the
    // setting. Each is 2 + 97 characters and a newline, 100 bytes.
    for (int n = 1; n < lines; n++)
        text += "# " + std::string(97, 'x') + "\n";
    // The setting has 11 characters, 88 blanks fill it up and the newline makes 100, so the text
    // has 100 * lines bytes. As the setting comes last, a reader that stopped early would miss it
    // and find COM1 present.
    return text + "COM1 = none" + std::string(88, ' ') + "\n";
}

const std::string XDG_CONF = "config/kelvane/kelvane.conf", SYSTEM_CONF = "etc/kelvane/kelvane.conf";

// From strongest to weakest: -d, the environment, the user's file, the system's file. Unlike
// house.def, where the first file found is the one used, both kelvane.conf files are read and
// merged port by port. The sizes sit right on the limits: "#" and 4095 dashes make 4096
// characters, and 655 lines of 100 bytes, 35 signs and a newline make 65536 bytes. The literal
// with the byte order mark is split because a hex escape takes every hex digit that follows, and
// the C of COM1 is one.
const config_case kConfigCases[] = {
    { "COM1 = none", { { XDG_CONF, "COM1 = none\n" } }, {}, {}, "1", false },
    { "COM2 = none leaves COM1", { { XDG_CONF, "COM2 = none\n" } }, {}, {}, "1", true },
    { "COM2 = none", { { XDG_CONF, "COM2 = none\n" } }, {}, {}, "2", false },
    { "comments, blanks, any letter case, CR LF",
      { { XDG_CONF, "# the transmitter\r\n\r\n   \t\r\n  com1\t=   none  \r\n# COM1 = sim\r\n" } }, {}, {}, "1", false },
    { "in the system's folder", { { SYSTEM_CONF, "COM1 = none\n" } }, {}, {}, "1", false },
    { "the files merge: COM1 from the system's", { { XDG_CONF, "COM2 = none\n" }, { SYSTEM_CONF, "COM1 = none\n" } },
      {}, {}, "1", false },
    { "the files merge: COM2 from the user's", { { XDG_CONF, "COM2 = none\n" }, { SYSTEM_CONF, "COM1 = none\n" } },
      {}, {}, "2", false },
    { "the user's file over the system's", { { XDG_CONF, "COM1 = sim\n" }, { SYSTEM_CONF, "COM1 = none\n" } }, {}, {},
      "1", true },
    { "no ~/.config with XDG_CONFIG_HOME",
      { { "home/.config/kelvane/kelvane.conf", "COM1 = sim\n" }, { SYSTEM_CONF, "COM1 = none\n" } }, {}, {}, "1", false },
    { "a byte order mark", { { XDG_CONF, "\xEF\xBB\xBF" "COM1 = none\n" } }, {}, {}, "1", false },
    { "a line of 4096 characters", { { XDG_CONF, "#" + std::string(4095, '-') + "\nCOM1 = none\n" } }, {}, {}, "1", false },
    { "a file of 65536 bytes", { { XDG_CONF, long_file(655) + std::string(35, '#') + "\n" } }, {}, {}, "1", false },
    { "a comment after the value", { { XDG_CONF, "COM1 = none # no transmitter\n" } }, {}, {}, "1", false },
    { "in ~/.config", { { "home/.config/kelvane/kelvane.conf", "COM1 = none\n" } }, {}, { { "XDG_CONFIG_HOME", "" } },
      "1", false },
    { "the environment over the file", { { XDG_CONF, "COM1 = none\n" } }, {}, { { "KELVANE_COM1", "sim" } }, "1", true },
    { "the environment's none over the file", { { XDG_CONF, "COM1 = sim\n" } }, {}, { { "KELVANE_COM1", "none" } },
      "1", false },
    { "an empty variable leaves the file", { { XDG_CONF, "COM1 = none\n" } }, {}, { { "KELVANE_COM1", "" } }, "1",
      false },
    { "-d over both", { { XDG_CONF, "COM1 = none\n" } }, { "-d", "sim" }, { { "KELVANE_COM1", "none" } }, "1", true },
    { "-d none over both", { { XDG_CONF, "COM1 = sim\n" } }, { "-d", "none" }, { { "KELVANE_COM1", "sim" } }, "1",
      false },
};

INSTANTIATE_TEST_SUITE_P(KelvaneConf, Config, ::testing::ValuesIn(kConfigCases));

// A bad kelvane.conf: one line on standard error naming the file and the line, exit code 1, before
// the program says anything or touches the machine.
TEST(Config, BadLineIsRefusedWithTheFileAndLine)
{
    const struct {
        std::string text;
        std::string message;    // after "kelvane: " and the file
    } cases[] = {
        { "COM1 /dev/ttyUSB0\n", ":1: not a setting; a line holds NAME = VALUE, such as COM1 = /dev/ttyUSB0" },
        { "# the port\n\n= none\n", ":3: not a setting; a line holds NAME = VALUE, such as COM1 = /dev/ttyUSB0" },
        { "COM 1 = none\n", ":1: not a setting; a line holds NAME = VALUE, such as COM1 = /dev/ttyUSB0" },
        { "COM1 =  \n", ":1: COM1 has no value" },
        { "COM1 = sim\nCOM3 = none\n", ":2: unknown setting COM3; kelvane.conf sets COM1 and COM2" },
        { "COM1 = ttyUSB0", ":1: COM1 must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"ttyUSB0\"" },
        { "COM1 = none\n#\ncom1 = sim\n", ":3: COM1 is set twice, first at line 1" },
        { "COM1 = # none yet\n", ":1: COM1 has no value" },
        { std::string("COM1 = /dev/null\0/dev/ttyUSB0\n", 31), ":1: a NUL byte; kelvane.conf is a text file" },
        { std::string("# the port\nCOM1 = none\0\n", 24), ":2: a NUL byte; kelvane.conf is a text file" },
        { "COM1 = /" + std::string(5000, 'a') + "\n", ":1: the line is longer than 4096 characters" },
        { long_file(700), ":656: the file is longer than 65536 bytes" },
    };
    for (const auto &c : cases) {
        run_options o{ { "1", "a1", "on" }, std::nullopt, {} };
        o.files = { { XDG_CONF, c.text } };
        run_result r = run_kelvane(o);
        EXPECT_EQ(r.err, "kelvane: " + r.folder + "/" + XDG_CONF + c.message + "\n") << c.text;
        // Not even the banner is printed, unlike for an unknown option, whose error follows the
        // banner on standard output.
        EXPECT_EQ(r.out, "") << c.text;
        EXPECT_EQ(r.code, 1) << c.text;
        EXPECT_FALSE(touched(r)) << c.text;
    }
}

// The first run is for port 1 while the device is set for COM2: the virtual clock refuses a real
// device on either port, whether the run uses it or not. The message gives the file, line and
// setting, where an option would be named as typed.
TEST(Config, DeviceOnTheVirtualClockNamesItsLine)
{
    run_options o{ { "1", "a1", "on" }, std::nullopt, {} };
    o.files = { { SYSTEM_CONF, "# COM1\nCOM2 = /dev/ttyS1\n" } };
    run_result r = run_kelvane(o);
    EXPECT_EQ(r.err, "kelvane: the virtual clock cannot drive a real device (" + SYSTEM_CONF + ":2: COM2 = /dev/ttyS1)\n");
    EXPECT_EQ(r.code, 1);

    // A # within a device's name is part of it; after a blank it begins a comment.
    o.files = { { SYSTEM_CONF, "COM1 = /dev/serial/by-id/usb-Prolific#2-port0 # the adapter\n" } };
    r = run_kelvane(o);
    EXPECT_EQ(r.err, "kelvane: the virtual clock cannot drive a real device (" + SYSTEM_CONF +
                         ":1: COM1 = /dev/serial/by-id/usb-Prolific#2-port0)\n");
    EXPECT_EQ(r.code, 1);
}

// A kelvane.conf that is there but cannot be read, or is no regular file, is an error on standard
// error before anything is touched, and the search ends there.
TEST(Config, FileThatCannotBeReadIsAnError)
{
    // The last two kinds show why the file's type matters and not just whether it opens: opening a
    // FIFO for reading waits until somebody writes to it, and /dev/zero has no end.
    const struct {
        const char *what;
        std::function<void(const std::string &path)> make;
        // The end of the message: the system's text for the error or, for something that opens but
        // is no regular file, the program's own words.
        const char *why;
    } cases[] = {
        { "a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "Is a directory" },
        { "a link to itself", [](const std::string &p) { ASSERT_EQ(symlink("kelvane.conf", p.c_str()), 0); },
          "Too many levels of symbolic links" },
        { "without read permission",
          [](const std::string &p) {
              write_file(p, "COM1 = sim\n");
              // Mode 0 stops an ordinary user; root may read the file all the same, so this row
              // depends on the program running without root's rights.
              ASSERT_EQ(chmod(p.c_str(), 0), 0);
          },
          "Permission denied" },
        { "a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file" },
        { "a link to /dev/zero", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
          "not a regular file" },
    };
    for (const auto &c : cases) {
        run_options o{ { "1", "a1", "on" }, std::nullopt, {} };
        // The system's file is readable and would take COM1 away, so going on to it would give a
        // different error. The .keep file creates the folder in which make puts its entry.
        o.files = { { SYSTEM_CONF, "COM1 = none\n" }, { "config/kelvane/.keep", "" } };
        o.prepare = [&c](const std::string &folder) { c.make(folder + "/" + XDG_CONF); };
        run_result r = run_kelvane(o);
        EXPECT_EQ(r.err, "kelvane: cannot read " + r.folder + "/" + XDG_CONF + ": " + c.why + "\n") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_FALSE(touched(r)) << c.what;
    }
}

// A user's folder behind one that cannot be searched holds no file: the run says so once and goes on
// to the system's folder, for kelvane.conf and house.def alike.
TEST(Search, FolderThatCannotBeSearchedIsSkipped)
{
    const struct {
        const char *closed;                     // the folder that cannot be searched, in the run's folder
        std::map<std::string, std::string> env;
        const char *skipped;                    // the user's folder
        const char *because;                    // what stderr says of the closed folder
    } cases[] = {
        { "config", {}, "config/kelvane", "@/config" },
        { "config/kelvane", {}, "config/kelvane", "the folder" },
        { "home", { { "XDG_CONFIG_HOME", "" } }, "home/.config/kelvane", "@/home" },
    };
    for (const auto &c : cases) {
        // Port 2, because the system's kelvane.conf takes COM1 away; the run can then send and
        // reach the notice about the simulated transmitter.
        run_options o{ { "2", "lamps", "on" }, std::nullopt, c.env };
        o.files = { { SYSTEM, LAMPS_A1 }, { SYSTEM_CONF, "COM1 = none\n" } };
        o.prepare = [&c](const std::string &folder) {
            // All folders down to the closed one are created first, and the last loses its
            // permissions afterwards; the other way round nothing could be made inside it.
            std::filesystem::create_directories(folder + "/" + c.closed);
            ASSERT_EQ(chmod((folder + "/" + c.closed).c_str(), 0), 0);
        };
        run_result r = run_kelvane(o);
        // As in the table of searches, @ stands for the run's folder: "@/home" becomes the folder
        // followed by "/home". Otherwise the text is used as it is, for the case where the skipped
        // folder is itself the closed one.
        std::string because = c.because[0] == '@' ? r.folder + (c.because + 1) : c.because;
        // The match must lie at position 0 and run straight on into the transmitter's notice. That
        // proves the folder was reported once, although it is searched both for kelvane.conf and
        // for house.def.
        EXPECT_EQ(r.err.find("kelvane: skipped " + r.folder + "/" + c.skipped + ": " + because +
                             " cannot be searched (Permission denied)\nkelvane: COM2 holds a simulated"),
                  0u)
            << c.closed << "\n" << r.err;
        EXPECT_EQ(r.out, BANNER + "\nUsing house definitions file " + SYSTEM + "." + A1_ON + "\n") << c.closed;
        EXPECT_EQ(r.code, 0) << c.closed;

        run_options com1 = o;       // the system's kelvane.conf was read
        com1.args = { "1", "a1", "on" };
        // The definitions file is named before the port is found absent, so this one text shows
        // that both files of the system's folder were read.
        EXPECT_EQ(run_kelvane(com1).out, BANNER + "\nUsing house definitions file " + SYSTEM + "." + COM1_ABSENT) << c.closed;
    }
}

TEST(Simulated, SaysSoOnceBeforeTheFirstFrame)
{
    run_result r = run_kelvane({ { "1", "a1,b2", "on" }, std::nullopt, {} });
    const std::string notice = "kelvane: COM1 holds a simulated transmitter, so nothing is sent.";
    EXPECT_EQ(r.err.find(notice), 0u) << r.err;
    // The first notice starts at 0, so a search from 1 can find only a second one. Two groups are
    // sent to give it the chance to appear again.
    EXPECT_EQ(r.err.find(notice, 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nCOM1 (simulated): 0x7010 B2 ON\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, BANNER + A1_ON + B2_ON + "\n");

    // A run that sends nothing has nothing to say.
    run_result quiet = run_kelvane({ { "1" }, std::nullopt, {} });
    EXPECT_EQ(quiet.err, "");
}

}   // namespace
