// Fuzz target: the options and the settings of a run, with the arguments, the environment and the two
// kelvane.conf files taken from the input. The options name the bad option as given and stop where
// they should; each port is set by the first of -d, the environment, the user's file and the system's,
// key by key; a bad value anywhere is refused, naming where it was, and no refused value is used.
//
// The input is fields ending in NUL bytes: the arguments after the program's name, an empty field, the
// environment's NAME=VALUE fields, an empty field, then the system's kelvane.conf and the user's (a
// field that is not there is a file that is not there). The target stands in a folder of its own, which
// holds the program's system folder etc/kelvane: give the runner its folders by absolute paths.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_support.h"
#include "platform/host/config_file.h"
#include "platform/host/settings.h"
#include "platform/pc.h"
#include "platform/startup.h"

namespace {

const char *const SYSTEM_CONF = "etc/kelvane/kelvane.conf";

std::string folder;     // where the target stands

void remove_folder()
{
    std::filesystem::remove_all(folder);
}

void stand_in_own_folder()
{
    if (!folder.empty())
        return;
    char dir[] = "/tmp/kelvane-settings-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        abort();
    folder = dir;
    atexit(remove_folder);
    std::filesystem::create_directories("etc/kelvane");
    std::filesystem::create_directories("config/kelvane");
    std::filesystem::create_directories("home/.config/kelvane");
}

void check(bool ok, const char *what, const std::string &detail = "")
{
    if (!ok) {
        fprintf(stderr, "settings property broken: %s\n%s\n", what, detail.c_str());
        abort();
    }
}

// A kelvane.conf file as it is there or not; the user's stands in both places of the user's folder.
void place(const std::optional<std::string> &text, const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (text)
            write_file(path, *text);
        else
            unlink(path.c_str());
    }
}

// The settings of a kelvane.conf text as its reader gives them, where it reads them all; else none.
std::optional<std::vector<config_setting>> settings_of(const std::optional<std::string> &text)
{
    std::vector<config_setting> settings;
    if (!text)
        return settings;
    std::string error, copy = *text + '\0';
    FILE *f = fmemopen(&copy[0], text->size(), "r");
    if (!f)
        abort();
    bool good = read_config(f, "kelvane.conf", &settings, &error);
    fclose(f);
    if (!good)
        return std::nullopt;
    return settings;
}

bool good_value(const std::string &value)
{
    return value == "sim" || value == "none" || value[0] == '/';
}

bool absolute(const char *name)
{
    const char *value = getenv(name);
    return value && value[0] == '/';
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Whether the error begins with file, a colon, one of the lines of text and ": ".
bool names_a_line(const std::string &error, const std::string &file, const std::string &text)
{
    if (!starts_with(error, file + ":"))
        return false;
    char *end;
    long line = strtol(error.c_str() + file.size() + 1, &end, 10);
    long lines = std::count(text.begin(), text.end(), '\n') + (!text.empty() && text.back() != '\n');
    return line >= 1 && line <= lines && strncmp(end, ": ", 2) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    stand_in_own_folder();
    std::vector<std::string> fields;
    for (size_t at = 0, nul; at < size; at = nul + 1) {
        nul = std::find(data + at, data + size, 0) - data;
        fields.emplace_back((const char *)data + at, nul - at);
    }
    size_t field = 0;
    std::vector<std::string> args = { "kelvane" };
    while (field < fields.size() && !fields[field].empty())
        args.push_back(fields[field++]);
    field++;
    clearenv();
    setenv("HOME", (folder + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    for (; field < fields.size() && !fields[field].empty(); field++) {
        size_t eq = fields[field].find('=');
        std::string name = fields[field].substr(0, eq);
        // The user's folder stays in the target's folder, or the variable goes.
        bool folder_variable = name == "HOME" || name == "XDG_CONFIG_HOME";
        if (eq != std::string::npos && eq > 0 && (!folder_variable || fields[field][eq + 1] != '/'))
            setenv(name.c_str(), fields[field].c_str() + eq + 1, 1);
    }
    field++;
    std::optional<std::string> system_text, user_text;
    if (field < fields.size())
        system_text = fields[field++];
    if (field < fields.size())
        user_text = fields[field++];
    place(system_text, { SYSTEM_CONF });
    place(user_text, { "config/kelvane/kelvane.conf", "home/.config/kelvane/kelvane.conf" });
    const std::string user_conf = absolute("XDG_CONFIG_HOME") ? folder + "/config/kelvane/kelvane.conf"
                                  : absolute("HOME")          ? folder + "/home/.config/kelvane/kelvane.conf"
                                                              : "";
    if (user_conf.empty())
        user_text.reset();

    // The options.
    std::vector<char *> argv = exec_pointers(args);
    int argc = (int)args.size();
    OPTIONS opts = OPTIONS();
    int arg = read_options(argc, argv.data(), option_table, COM_PORTS, &opts);
    std::string shown;
    for (const std::string &a : args)
        shown += "[" + a + "] ";
    check(arg >= 1 && arg <= argc, "the options end within the arguments", shown);
    if (opts.error) {
        check(!strcmp(opts.error, "Unknown option") || !strcmp(opts.error, "Missing value for option"),
              "a bad option is unknown or without its value", shown);
        std::string named = opts.option ? opts.option : "";
        bool found = false;
        for (int a = 1; a <= arg && a < argc; a++)
            found |= starts_with(args[a], "--") ? named == args[a]
                                                : named.size() == 2 && named[0] == '-' && args[a][0] == '-' &&
                                                      args[a].find(named[1], 1) != std::string::npos;
        check(found, "a bad long option is named as given, a short one by itself", shown + "-> " + named);
        return 0;
    }
    if (opts.help || opts.version)
        return 0;
    check(arg == argc || args[arg][0] != '-' || args[arg] == "-" || args[arg - 1] == "--",
          "the options end at the first argument that is no option, or after --", shown);
    for (const char *value : { opts.device, opts.housefile })
        if (value) {
            bool found = false;
            for (int a = 1; a < arg; a++)
                found |= value >= argv[a] && value < argv[a] + args[a].size();
            check(*value && found, "an option's value is a piece of the options", shown);
        }

    int com_named = 0;
    for (int com = 1; com <= COM_PORTS; com++)
        if (arg < argc && args[arg] == std::to_string(com))
            com_named = com;
    check(opts.com == com_named, "the port is the one that the argument after the options names", shown);

    // The settings.
    run_settings settings;
    std::string error;
    conf_value conf[SETTING_VALUES];
    bool good = read_conf_files(KELVANE_CONF, conf, &error, model_log()) && read_settings(opts.device, opts.com, conf, &settings, &error);

    // What they should be: each port's value from the first source that sets it, and whether any
    // value is bad, which the reader of kelvane.conf says for the files' lines.
    const char *clock = getenv("KELVANE_CLOCK");
    bool virtual_clock = clock && !strcmp(clock, "virtual");
    bool bad = clock && *clock && strcmp(clock, "real") && !virtual_clock;
    std::optional<std::string> values[COM_PORTS];
    for (const auto &file : { settings_of(system_text), settings_of(user_text) }) {
        bad |= !file;
        int set_at[COM_PORTS] = {};
        for (const config_setting &s : file.value_or(std::vector<config_setting>())) {
            if (!strncasecmp(s.name.c_str(), "MQTT_", 5))
                continue;       // the bridge's, which kelvane passes over
            int com = -1;
            for (int c = 0; c < COM_PORTS; c++)
                if (!strcasecmp(s.name.c_str(), ("COM" + std::to_string(c + 1)).c_str()))
                    com = c;
            bad |= com < 0 || !good_value(s.value) || set_at[com];
            if (com >= 0) {
                set_at[com] = s.line;
                values[com] = s.value;
            }
        }
    }
    bool named_variable = false;     // a refusal names a port's variable
    for (int com = 0; com < COM_PORTS; com++) {
        const char *variable = getenv(("KELVANE_COM" + std::to_string(com + 1)).c_str());
        if (variable && *variable) {
            bad |= !good_value(variable);
            values[com] = variable;
        }
        if (opts.device && com_named == com + 1) {
            bad |= !good_value(opts.device);
            values[com] = opts.device;
        }
        bad |= values[com] && (*values[com])[0] == '/' && virtual_clock;
    }

    check(good == !bad, "the settings are refused when a value is bad, and only then", shown + "-> " + error);
    if (!good) {
        for (int com = 1; com <= COM_PORTS; com++)
            named_variable |= starts_with(error, "KELVANE_COM" + std::to_string(com) + " must be");
        check(starts_with(error, "KELVANE_CLOCK must be") || named_variable || starts_with(error, "-d must be") ||
                  starts_with(error, "the virtual clock cannot drive a real device (") ||
                  (system_text && names_a_line(error, SYSTEM_CONF, *system_text)) ||
                  (user_text && names_a_line(error, user_conf, *user_text)),
              "a refusal names where the value was: a variable, -d, or a file and its line", error);
        return 0;
    }
    check(error.empty(), "settings that are taken leave no error", error);
    check(settings.real_clock == !virtual_clock, "the clock is the one named, real by default");
    for (int com = 0; com < COM_PORTS; com++) {
        const port_setting &port = settings.ports[com];
        const std::optional<std::string> &value = values[com];
        port_kind kind = !value || *value == "sim" ? PORT_SIM : *value == "none" ? PORT_NONE : PORT_DEVICE;
        check(port.kind == kind, "a port is set by -d, the environment, the user's file, the system's, or is sim",
              "COM" + std::to_string(com + 1) + " " + value.value_or("(unset)"));
        if (kind == PORT_DEVICE) {
            check(port.path == *value && port.path.find('\0') == std::string::npos, "the device is the path as set",
                  port.path);
            check(port.source.find(port.path) != std::string::npos, "where the device was set names it", port.source);
        }
    }
    return 0;
}
