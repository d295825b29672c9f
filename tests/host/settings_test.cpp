// The start-up's settings, through the built program: every bad value is refused before the program
// says anything, and the good ones give the ports and the trace they name; and, read directly, the
// keys of kelvane.conf each in a slot of its own and the options of two reads each with its own text.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_support.h"
#include "harness.h"
#include "options.h"
#include "platform/host/settings.h"

namespace {

// Runs the program with args in a folder of its own, with the KELVANE_* settings given as NAME=VALUE;
// the harness's virtual clock and trace stand unless a setting names them.
run_result run(const std::vector<std::string> &settings, const std::vector<std::string> &args)
{
    run_options o{ args, std::nullopt, {} };
    // Splits at the first '=', so a value may hold further ones, and "KELVANE_COM1=" sets the name
    // to an empty value. Each setting needs its '='.
    for (const std::string &s : settings)
        o.env[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
    return run_kelvane(o);
}

TEST(Settings, ABadValueIsRefusedWithOneLineAndExitCode1)
{
    const struct {
        std::vector<std::string> env;
        const char *message;
    } cases[] = {
        { { "KELVANE_CLOCK=fast" }, "kelvane: KELVANE_CLOCK must be \"real\" or \"virtual\", not \"fast\"\n" },
        { { "KELVANE_COM1=com1" },
          "kelvane: KELVANE_COM1 must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"com1\"\n" },
        { { "KELVANE_COM2=dev/ttyS1" },
          "kelvane: KELVANE_COM2 must be \"sim\", \"none\" or a device path such as /dev/ttyUSB0, not \"dev/ttyS1\"\n" },
        { { "KELVANE_CLOCK=virtual", "KELVANE_COM1=/dev/ttyUSB0" },
          "kelvane: the virtual clock cannot drive a real device (KELVANE_COM1=/dev/ttyUSB0)\n" },
        { { "KELVANE_CLOCK=virtual", "KELVANE_COM2=/dev/ttyS1" },
          "kelvane: the virtual clock cannot drive a real device (KELVANE_COM2=/dev/ttyS1)\n" },
        { { "KELVANE_CLOCK=virtual", "KELVANE_TRACE=/nonexistent/run.vcd" },
          "kelvane: cannot write the trace /nonexistent/run.vcd: No such file or directory\n" },
    };
    for (const auto &c : cases) {
        // The command names port 1 in every row, so the two KELVANE_COM2 rows also show that a bad
        // setting is refused when it concerns a port the command doesn't use.
        run_result r = run(c.env, { "1", "a1", "on" });
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_EQ(r.err, c.message);
        // Even the version line must be missing: the refusal comes before any normal output.
        EXPECT_EQ(r.out, "") << c.message;
    }
}

// Each read of the options keeps its own texts: a second read's bad option leaves the first's as it was.
TEST(Options, TwoReadsKeepTheirOwnTexts)
{
    const OPTION_ROW table[] = { { 'n', "dry-run", OPTION_DRY_RUN, nullptr, 0 }, {} };
    char program[] = "kelvane", x[] = "-nx", y[] = "-y", z[] = "--zap", port[] = "1";
    char *first_args[] = { program, x, port }, *second_args[] = { program, y, port }, *third_args[] = { program, z, port };
    OPTIONS first = {}, second = {}, third = {};
    EXPECT_EQ(read_options(3, first_args, table, 2, &first), 1);
    EXPECT_EQ(read_options(3, second_args, table, 2, &second), 1);
    EXPECT_EQ(read_options(3, third_args, table, 2, &third), 1);
    EXPECT_STREQ(first.error, "Unknown option");
    EXPECT_STREQ(first.option, "-x");
    EXPECT_STREQ(second.option, "-y");
    EXPECT_STREQ(third.option, "--zap");
    EXPECT_EQ(first.dryrun, 1);
}

// Every key of kelvane.conf, the ports' as many as there are, is read into a slot of its own; a key
// that no program reads is refused with all of them named.
TEST(Settings, EachKeyOfKelvaneConfHasItsOwnSlot)
{
    std::string folder = make_temp_folder("settings"), ports, named;
    std::filesystem::create_directories(folder + "/kelvane");
    for (int com = 1; com <= COM_PORTS; com++) {
        ports += "com" + std::to_string(com) + " = /dev/ttyS" + std::to_string(com) + "\n";
        named += "COM" + std::to_string(com) + ", ";
    }
    const struct {
        setting_id setting;
        const char *line;
        const char *value;
    } keys[] = {
        { SETTING_BROKER, "MQTT_BROKER = mqtt://broker", "mqtt://broker" },
        { SETTING_TOPIC, "mqtt_topic = house", "house" },
        { SETTING_DISCOVERY, "MQTT_DISCOVERY = off", "off" },
        { SETTING_EXPIRE, "MQTT_EXPIRE = 30", "30" },
        { SETTING_USER, "MQTT_USER = me", "me" },
        { SETTING_PASSWORD_FILE, "MQTT_PASSWORD_FILE = /run/pw", "/run/pw" },
        { SETTING_CA_FILE, "MQTT_CA_FILE = /etc/ca.pem", "/etc/ca.pem" },
    };
    std::string conf = ports;
    for (const auto &k : keys)
        conf += std::string(k.line) + "\n";
    write_file(folder + "/kelvane/kelvane.conf", conf);
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    conf_value values[SETTING_VALUES];
    std::string error;
    EXPECT_TRUE(read_conf_files(BRIDGE_CONF, values, &error, model_log())) << error;
    for (int com = 1; com <= COM_PORTS; com++)
        EXPECT_EQ(values[com - 1].value, "/dev/ttyS" + std::to_string(com)) << com;
    for (const auto &k : keys) {
        EXPECT_TRUE(values[value_slot(k.setting)].set) << k.line;
        EXPECT_EQ(values[value_slot(k.setting)].value, k.value) << k.line;
    }

    // kelvane reads the ports and passes over the bridge's keys.
    conf_value kelvane_values[SETTING_VALUES];
    EXPECT_TRUE(read_conf_files(KELVANE_CONF, kelvane_values, &error, model_log())) << error;
    EXPECT_EQ(kelvane_values[COM_PORTS - 1].value, "/dev/ttyS" + std::to_string(COM_PORTS));
    EXPECT_FALSE(kelvane_values[value_slot(SETTING_TOPIC)].set);

    std::string extra = "COM" + std::to_string(COM_PORTS + 1);
    write_file(folder + "/kelvane/kelvane.conf", ports + extra + " = none\n");
    conf_value refused[SETTING_VALUES];
    EXPECT_FALSE(read_conf_files(KELVANE_CONF, refused, &error, model_log()));
    std::string line = folder + "/kelvane/kelvane.conf:" + std::to_string(COM_PORTS + 1) + ": unknown setting " + extra;
    std::string ports_named = named.substr(0, named.size() - 2);
    ports_named.replace(ports_named.rfind(", "), 2, " and ");
    EXPECT_EQ(error, line + "; kelvane.conf sets " + ports_named);
    EXPECT_FALSE(read_conf_files(BRIDGE_CONF, refused, &error, model_log()));
    EXPECT_EQ(error, line + "; kelvane.conf sets " + named +
                         "MQTT_BROKER, MQTT_TOPIC, MQTT_DISCOVERY, MQTT_EXPIRE, MQTT_USER, MQTT_PASSWORD_FILE and MQTT_CA_FILE");
    unsetenv("XDG_CONFIG_HOME");
    remove_tree(folder);
}

TEST(Settings, SimIsTheDefaultAndNoneTakesThePortAway)
{
    // An empty value counts as unset, and "none" takes away only the port it names: with COM1
    // gone, a command on port 2 still succeeds.
    const struct {
        std::vector<std::string> env;
        const char *port;
        bool present;
    } cases[] = {
        { {}, "1", true },
        { { "KELVANE_COM1=" }, "1", true },
        { { "KELVANE_COM1=sim" }, "1", true },
        { { "KELVANE_COM1=none" }, "1", false },
        { { "KELVANE_COM1=none" }, "2", true },
        { { "KELVANE_COM2=none" }, "2", false },
    };
    for (const auto &c : cases) {
        std::vector<std::string> env = c.env;
        // Added to a copy, so that c.env[0] in the failure text below stays the setting under
        // test, and c.env.empty() still marks the row without one.
        env.push_back("KELVANE_CLOCK=virtual");
        run_result r = run(env, { c.port, "a1", "on" });
        std::string where = std::string("COM") + c.port + (c.env.empty() ? "" : " with " + c.env[0]);
        if (c.present) {
            EXPECT_EQ(r.code, 0) << where;
            const std::string com = std::string("COM") + c.port;
            // One command logs its word twice, because each frame is sent twice.
            EXPECT_EQ(r.err, "kelvane: " + com + " holds a simulated transmitter, so nothing is sent. Name the "
                             "transmitter's device with -d DEVICE, KELVANE_" + com + "=DEVICE or a line " + com +
                             " = DEVICE in kelvane.conf.\n" +
                             com + " (simulated): 0x6000 A1 ON\n" + com + " (simulated): 0x6000 A1 ON\n") << where;
        } else {
            EXPECT_EQ(r.code, 1) << where;
            // An absent port is found only once the program is running, so unlike a bad setting it
            // also leaves a message on standard output.
            EXPECT_NE(r.out.find("not available"), std::string::npos) << where;
            EXPECT_EQ(r.err, std::string("kelvane: Error: COM") + c.port + " (at 0) not available.\n") << where;
        }
    }
}

TEST(Settings, TheTraceIsClosedAfterTheProgramHasPutTheTimerBack)
{
    run_result r = run({}, { "1", "a1", "on" });

    EXPECT_EQ(r.code, 0);
    const std::string &trace = r.vcd;
    // The first r1024 is the switch to the fast timer; the last "0i, r0" pair is the vector given
    // back and then the divisor. The initial values can't pass for that pair, since they are
    // dumped in the other order, r0 before 0i.
    size_t fast = trace.find("r1024 p\n"), back = trace.rfind("0i\nr0 p\n");
    ASSERT_NE(fast, std::string::npos);
    // Must end the test on failure: npos + 8 would wrap round to 7 and cut the trace at a
    // meaningless place.
    ASSERT_NE(back, std::string::npos);
    EXPECT_LT(fast, back);
    // 8 is the length of "0i\nr0 p\n". What follows must be nothing or a single '#' line whose
    // only newline is its last character, so a later change of any wire fails the test.
    std::string after = trace.substr(back + 8);     // at most the final timestamp
    EXPECT_TRUE(after.empty() || (after[0] == '#' && after.find('\n') == after.size() - 1)) << after;
}

}
