// The shipped service, kelvane-mqtt@.service: systemd-analyze verify finds nothing wrong with it, the
// program and the manual page it names being the build's, and its exposure under systemd-analyze
// security stays under 3.0.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "child_support.h"
#include "mqtt_fixture.h"

namespace {

// Asks the shell, whose "command -v" searches PATH; the name goes into the command unquoted, so
// pass a plain program name.
bool on_path(const char *program)
{
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// Runs argv with its output in *output; bin, when given, stands over /usr/bin in a mount namespace of
// its own. The exit status, 125 where no such namespace can be made.
int run(const std::vector<std::string> &argv, const std::string &folder, const std::string &bin, std::string *output)
{
    std::string out = folder + "/analyze.out";
    pid_t pid = fork_tied();
    if (pid == 0) {
        // Standard error joins the file too, so the caller gets warnings and errors along with
        // normal output.
        if (!freopen(out.c_str(), "w", stdout) || dup2(1, 2) < 0)
            _exit(126);
        // The leftmost lowerdir is the top layer: a program in bin hides its namesake in /usr/bin,
        // and the rest of /usr/bin stays visible.
        std::string options = "lowerdir=" + bin + ":/usr/bin";
        // An empty bin skips all of this, so no privileges are needed. The mounts are made private
        // before the overlay goes on; with shared propagation it would show up outside the child
        // as well.
        if (!bin.empty() && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.c_str()) != 0))
            _exit(125);
        setenv("MANPATH", (folder + "/man").c_str(), 1);
        std::vector<std::string> args = argv;
        std::vector<char *> p = exec_pointers(args);
        execvp(p[0], p.data());
        _exit(127);
    }
    // The file is read only after the child has ended, so the output is complete. A child killed
    // by a signal gives -1.
    int status = 0;
    waitpid(pid, &status, 0);
    *output = read_file(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Service, PassesSystemdAnalyzeVerify)
{
    if (!on_path("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze (Debian package systemd)";
    test_folder folder;
    std::filesystem::create_directories(folder.path("bin"));
    std::filesystem::create_directories(folder.path("man/man1"));
    std::filesystem::copy_file(KELVANE_MQTT_INSTALLED_BIN, folder.path("bin/kelvane-mqtt"));
    std::filesystem::copy_file(KELVANE_MQTT_MAN_PAGE, folder.path("man/man1/kelvane-mqtt.1.gz"));
    // The copy carries an instance name, 1, because the shipped unit is a template.
    std::filesystem::copy_file(SERVICE, folder.path("kelvane-mqtt@1.service"));
    bool installed = access("/usr/bin/kelvane-mqtt", X_OK) == 0;
    std::string output;
    int status = run({ "systemd-analyze", "verify", folder.path("kelvane-mqtt@1.service") }, folder.path(),
                     installed ? "" : folder.path("bin"), &output);
    // Checked before the expectations, so a machine that cannot mount the overlay skips the test
    // instead of failing it.
    if (status == 125)
        GTEST_SKIP() << "no kelvane-mqtt in /usr/bin, and no mount namespace with an overlay to put the build's "
                        "there (that needs root)";
    EXPECT_EQ(status, 0) << output;
    // A warning that leaves the exit status at 0 still fails here.
    EXPECT_EQ(output, "");
}

TEST(Service, ExposureIsUnderThree)
{
    if (!on_path("systemd-analyze"))
        GTEST_SKIP() << "no systemd-analyze (Debian package systemd)";
    test_folder folder;
    std::filesystem::copy_file(SERVICE, folder.path("kelvane-mqtt@1.service"));
    std::string output;
    // Offline, the unit file itself is rated, without asking a running service manager.
    ASSERT_EQ(run({ "systemd-analyze", "security", "--offline=yes", folder.path("kelvane-mqtt@1.service") },
                  folder.path(), "", &output),
              0)
        << output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, std::regex("Overall exposure level for kelvane-mqtt@1.service: ([0-9.]+)")))
        << output;
    // The bound is strict: 2.9 passes, 3.0 fails.
    EXPECT_LT(std::stod(m[1]), 3.0) << output;
}

}  // namespace
