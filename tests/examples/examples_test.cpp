// The shipped examples work together as a user installs them: the service's command runs with the
// example house.def and kelvane.conf, the kelvane.conf names the device that the udev rule makes,
// systemd-analyze finds nothing wrong with the service and the timer, and the udev rule, made of
// keys that udev knows, gives a serial port the name, group and mode under udevadm test.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_support.h"
#include "harness.h"

namespace {

const std::string EXAMPLES_DIR = EXAMPLES;

std::string example(const std::string &name)
{
    return read_file(EXAMPLES_DIR + "/" + name);
}

// The value of the first line "key=value" of a unit file.
std::string unit_setting(const std::string &unit, const std::string &key)
{
    std::istringstream in(unit);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// The words of a command line without quoting, as the example's ExecStart has it.
std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

// The lines of the udev rule that are rules, not comments.
std::vector<std::string> rule_lines(const std::string &rules)
{
    std::istringstream in(rules);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

// A rule's keys: "KEY{attribute}" or "KEY", the operator and the value.
struct rule_key {
    std::string key, op, value;
};

std::vector<rule_key> rule_keys(const std::string &line, std::string *rest)
{
    static const std::regex one(R"re(^\s*([A-Z_]+(\{[^}]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<rule_key> keys;
    std::smatch m;
    std::string text = line;
    while (!text.empty() && std::regex_search(text, m, one)) {
        keys.push_back({ m[1], m[3], m[4] });
        text = m.suffix();
    }
    *rest = text;
    return keys;
}

// The service's command with the example house.def and kelvane.conf in the system folder, as the
// service finds them: the port from the environment goes to the simulated transmitter, which
// decodes the lamps' words.
TEST(Examples, ServiceCommandRunsWithTheExampleFiles)
{
    std::vector<std::string> exec = words(unit_setting(example("lamps-off.service"), "ExecStart"));
    ASSERT_GE(exec.size(), 2u);
    EXPECT_EQ(exec.front(), "/usr/bin/kelvane");
    run_options o;
    o.args.assign(exec.begin() + 1, exec.end());
    o.files = { { "etc/kelvane/house.def", example("house.def") }, { "etc/kelvane/kelvane.conf", example("kelvane.conf") } };
    o.env = { { "KELVANE_COM1", "sim" } };
    run_result r = run_kelvane(o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "\nkelvane version 1.3\nUsing house definitions file etc/kelvane/house.def.\n"
                     "House A, unit 1,  OFF\nHouse A, unit 2,  OFF\nHouse B, unit 3,  OFF\n");
    std::vector<std::string> meanings;
    for (uint16_t word : frame_words(r.tr.decode("COM1")))
        meanings.push_back(x10_meaning(word));
    EXPECT_EQ(meanings, (std::vector<std::string>{ "A1 OFF", "A1 OFF", "A2 OFF", "A2 OFF", "B3 OFF", "B3 OFF" }));
}

// Without the environment's port, the example kelvane.conf names the device that the example udev
// rule makes, which the virtual clock refuses before anything is touched.
TEST(Examples, ConfigurationNamesTheRulesDevice)
{
    std::string rest;
    std::string symlink;
    for (const std::string &line : rule_lines(example("60-cm17a.rules")))
        for (const rule_key &k : rule_keys(line, &rest))
            if (k.key == "SYMLINK")
                symlink = k.value;
    ASSERT_FALSE(symlink.empty());

    run_options o;
    o.args = words(unit_setting(example("lamps-off.service"), "ExecStart"));
    o.args.erase(o.args.begin());
    o.files = { { "etc/kelvane/house.def", example("house.def") }, { "etc/kelvane/kelvane.conf", example("kelvane.conf") } };
    run_result r = run_kelvane(o);
    EXPECT_EQ(r.code, 1);
    const std::string conf = example("kelvane.conf");
    const size_t line = std::count(conf.begin(), conf.begin() + conf.find("COM1 = "), '\n') + 1;
    EXPECT_EQ(r.err, "kelvane: the virtual clock cannot drive a real device (etc/kelvane/kelvane.conf:" +
                         std::to_string(line) + ": COM1 = /dev/" + symlink + ")\n");
    EXPECT_TRUE(r.vcd.empty()) << "the machine was brought up";
}

// What a command printed on standard output and error together, and its exit status.
struct command_result {
    std::string output;
    int status = -1;
};

// Runs argv with extra variables in the environment; with bin, in a mount namespace of its own in
// which /usr/bin also holds the files of bin (an overlay over /usr/bin), as if they were installed.
// status 125: the namespace or the overlay could not be made.
command_result run_command(const std::string &dir, std::vector<std::string> argv,
                           const std::map<std::string, std::string> &env, const std::string &bin = "")
{
    const std::string output = dir + "/output";
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = fork_tied();
    if (pid == 0) {
        dup2(out, 1);
        dup2(out, 2);
        if (!bin.empty()) {
            const std::string options = "lowerdir=" + bin + ":/usr/bin";
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.c_str()) != 0)
                _exit(125);
        }
        for (const auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char *> args = exec_pointers(argv);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out);
    command_result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.output = read_file(output);
    return r;
}

bool on_path(const char *program)
{
    for (const char *dir : { "/usr/bin", "/bin", "/usr/sbin", "/sbin" })
        if (access((std::string(dir) + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

class ExamplesFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_folder("examples");
    }
    void TearDown() override
    {
        remove_tree(dir_);
    }
    std::string dir_;
};

// systemd-analyze checks every setting, the calendar, the command's program and the manual page that
// Documentation names; it reports what it finds wrong and still exits 0, so its output must be empty.
// The program is the build's, in /usr/bin of a mount namespace, unless a kelvane is installed there.
TEST_F(ExamplesFolder, ServiceAndTimerPassSystemdAnalyzeVerify)
{
    if (!on_path("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze (Debian package systemd)";
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/man/man1");
    std::filesystem::copy_file(KELVANE_INSTALLED_BIN, dir_ + "/bin/kelvane");
    std::filesystem::copy_file(KELVANE_MAN_PAGE, dir_ + "/man/man1/kelvane.1.gz");
    const bool installed = access("/usr/bin/kelvane", X_OK) == 0;
    command_result r = run_command(dir_, { "systemd-analyze", "verify", EXAMPLES_DIR + "/lamps-off.service",
                                           EXAMPLES_DIR + "/lamps-off.timer" },
                                   { { "MANPATH", dir_ + "/man" } }, installed ? "" : dir_ + "/bin");
    if (r.status == 125)
        GTEST_SKIP() << "no kelvane in /usr/bin, and no mount namespace with an overlay to put the build's there "
                        "(that needs root)";
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
}

// Every line of the rule is made of known keys: the match keys compare (==, !=), the others assign.
TEST(Examples, UdevRuleGivesTheAdapterItsNameAndGroup)
{
    static const std::set<std::string> matching = { "ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "KERNELS",
                                                    "ATTRS", "ENV", "DRIVERS" };
    static const std::set<std::string> assigning = { "SYMLINK", "GROUP", "MODE", "OWNER", "TAG", "ENV" };
    std::map<std::string, std::string> assigned;
    const std::vector<std::string> lines = rule_lines(example("60-cm17a.rules"));
    ASSERT_EQ(lines.size(), 1u);
    std::string rest;
    bool subsystem_tty = false;
    for (const rule_key &k : rule_keys(lines[0], &rest)) {
        const std::string name = k.key.substr(0, k.key.find('{'));
        if (k.op == "==" || k.op == "!=") {
            EXPECT_TRUE(matching.count(name)) << k.key << " does not match";
            subsystem_tty |= k.key == "SUBSYSTEM" && k.value == "tty";
        } else {
            EXPECT_TRUE(assigning.count(name)) << k.key << " is not assigned";
            assigned[k.key] = k.op + k.value;
        }
    }
    EXPECT_EQ(rest, "") << "not a key";
    EXPECT_TRUE(subsystem_tty);
    EXPECT_EQ(assigned, (std::map<std::string, std::string>{
                            { "SYMLINK", "+=cm17a" }, { "GROUP", "=dialout" }, { "MODE", "=0660" }, { "TAG", "+=systemd" } }));
}

// udevadm test runs the rule on a serial port of this machine as udev does when the adapter is
// plugged in: the rule's match keys for the adapter (ATTRS, which the user sets for theirs) give way
// to the port's kernel name, and its assignments stay as shipped; the rule as shipped stands beside
// it, so that udev reads every key of it. udevadm test makes the device's links and writes udev's
// database, so it runs in a mount namespace with a /dev and a /run of its own.
TEST_F(ExamplesFolder, UdevRuleGivesAPortTheNameGroupAndMode)
{
    const std::string port = "ttyS0", sys = "/sys/class/tty/" + port;
    if (!on_path("udevadm"))
        GTEST_SKIP() << "no udevadm (Debian package udev)";
    if (geteuid() != 0 || access((sys + "/dev").c_str(), R_OK) != 0 || access("/etc/udev/rules.d", F_OK) != 0)
        GTEST_SKIP() << "udevadm test needs root, " << sys << " and /etc/udev/rules.d";
    const std::string refused = mount_namespace_refused();
    if (!refused.empty())
        GTEST_SKIP() << "udevadm test needs a mount namespace of its own with \"/\" private: " << refused;
    const std::string shipped = rule_lines(example("60-cm17a.rules")).at(0);
    std::string rest, on_port = "KERNEL==\"" + port + "\"";
    for (const rule_key &k : rule_keys(shipped, &rest))
        if (k.key.rfind("ATTRS{", 0) != 0)
            on_port += ", " + k.key + k.op + "\"" + k.value + "\"";
    std::filesystem::create_directories(dir_ + "/rules.d");
    write_file(dir_ + "/rules.d/60-cm17a.rules", shipped + "\n" + on_port + "\n");
    std::string number = read_file(sys + "/dev");
    number = number.substr(0, number.find('\n'));
    const std::string script = "set -e; mount --make-rprivate /; mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /dev; "
                               "mknod -m 0600 /dev/" + port + " c " + number.replace(number.find(':'), 1, " ") +
                               "; mount --bind " + dir_ + "/rules.d /etc/udev/rules.d; "
                               "udevadm test --action=add " + sys;
    command_result r = run_command(dir_, { "unshare", "--mount", "sh", "-c", script }, {});
    ASSERT_EQ(r.status, 0) << r.output;

    const struct group *dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    const std::string rule = "/etc/udev/rules.d/60-cm17a.rules:2 ";
    for (const std::string &done : { port + ": " + rule + "GROUP " + std::to_string(dialout->gr_gid),
                                     port + ": " + rule + "MODE 0660", port + ": " + rule + "LINK 'cm17a'",
                                     std::string("DEVLINKS=/dev/cm17a") })
        EXPECT_NE(r.output.find("\n" + done + "\n"), std::string::npos) << done << " in\n" << r.output;
    EXPECT_EQ(r.output.find("\n/etc/udev/rules.d/60-cm17a.rules:"), std::string::npos)
        << "udev found fault with the rule:\n" << r.output;
}

// udevadm verify (systemd 253 or later) checks the rule file as udev reads it.
TEST_F(ExamplesFolder, UdevRulePassesUdevadmVerify)
{
    if (!on_path("udevadm"))
        GTEST_SKIP() << "no udevadm (Debian package udev)";
    if (run_command(dir_, { "udevadm", "verify", "--help" }, {}).status != 0)
        GTEST_SKIP() << "this udevadm has no verify (it came with systemd 253)";
    command_result r = run_command(dir_, { "udevadm", "verify", EXAMPLES_DIR + "/60-cm17a.rules" }, {});
    EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
