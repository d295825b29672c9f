// The options of the Linux program before the port argument, and their help.
#include <string>
#include <vector>

#include "platform/host/places.h"
#include "platform/host/settings.h"
#include "platform/startup.h"

// Holds the option rows and the help's lines, which are put together on the first call of
// option_help from fixed text and what settings_help gives. One static object owns the strings,
// and the caller gets an array of pointers into them. Nothing changes either vector after that.
const OPTION_ROW option_table[] = {
    { 'h', "help", OPTION_HELP, nullptr, 0 },
    { 'V', "version", OPTION_VERSION, nullptr, 0 },
    { 'd', "device", OPTION_DEVICE, nullptr, 0 },
    { 'n', "dry-run", OPTION_DRY_RUN, nullptr, 0 },
    { 'f', "file", OPTION_FILE, nullptr, 0 },
    {},
};

namespace {

// The help's text, and its lines as option_help gives them, made once from the settings' table.
struct help_text {
    std::vector<std::string> text;
    std::vector<const char *> lines;

    // A copy of the object would have lines that still point into the first one's strings.
    help_text()
    {
        text = {
            "",
            "Options, before <port>:",
            "  -h, --help, /?         this text",
            "  -V, --version          the name and the version",
            "  -d, --device DEVICE    the device behind <port>: a path such as /dev/ttyUSB0, sim or none",
            "  -n, --dry-run          print what a run would, and the words it would send, sending nothing",
            "  -f, --file FILE        the house definitions file, in place of the first house.def found",
            "  --                     the end of the options",
            "Settings, which the options override:",
        };
        for (const std::string &line : settings_help(TAKEN_BY_KELVANE, 25))
            text.push_back(line);
        text.push_back("Files: house.def in the current folder, then house.def and kelvane.conf in");
        text.push_back("  $XDG_CONFIG_HOME/kelvane (~/.config/kelvane), then in " KELVANE_SYSTEM_FOLDER);
        // Only now, with text complete: a push_back that moved the strings would leave earlier
        // pointers dangling.
        for (const std::string &line : text)
            lines.push_back(line.c_str());
        // Marks the end for the caller, who is given no count.
        lines.push_back(nullptr);
    }
};

}  // namespace

const char *const *option_help()
{
    // Static, so that the pointers handed out stay good after the return.
    static const help_text help;
    return help.lines.data();
}
