// The bash completion of kelvane, run in bash as readline would call it, against house.def files
// made for each case.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_support.h"

namespace {

namespace fs = std::filesystem;

// The text mixes CRLF ends, an indented name, a line of blanks only and a name without units, and
// none of these may hide a name or add one: it yields lamps, Lamps2, hall and porch.
const char HOUSE_DEF[] = "* the house\r\nlamps a1,a2\r\n\r\n  Lamps2 b2\r\n   \r\nhall c4 c5\r\nporch\r\n";
// Ctrl-Z ends the text even inside a line, so last is still a name and after is not. The blank
// behind \x1a also ends the escape, which would otherwise take in the e and the 1.
const char OTHER_DEF[] = "garden d1\nlast\x1a e1\nafter f1\n";
// Only a line that begins with the asterisk is a comment: after blanks it begins a name.
const char STARS_DEF[] = "* a comment\n  *lamps a1\n   * b1\n*\tc1\n";

// Each test has a folder of its own, which complete() makes the working folder and which holds the
// home and config folders too, so no file of the user's can change the offers.
class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = make_temp_folder("completion");
    }
    void TearDown() override
    {
        remove_tree(dir_);
    }

    // The path is relative to the case's folder, and missing parent folders are made, as
    // config/kelvane/house.def needs.
    void put(const std::string &file, const std::string &text) const
    {
        fs::create_directories(fs::path(dir_ + "/" + file).parent_path());
        write_file(dir_ + "/" + file, text);
    }

    // What the completion offers for the last of words, sorted, one a line; the first line is how
    // kelvane's completion is registered. env: on top of a HOME and XDG_CONFIG_HOME of the case's own.
    std::string complete(const std::vector<std::string> &words, const std::string &env = "") const
    {
        // The completion script arrives as $0 and the words as "$@". A step that fails before the
        // printf ends the && chain with its status. Only the offers pass through sort, so the
        // registration stays first, and an empty COMPREPLY still prints one empty line. env stands
        // after the two default assignments, so that it overrides them.
        std::string script = "cd '" + dir_ + "' && HOME='" + dir_ + "/home' XDG_CONFIG_HOME='" + dir_ + "/config' " +
                             env + " bash --norc --noprofile -c '" +
                             "source \"$0\" && complete -p kelvane && COMP_WORDS=(\"$@\") && "
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && COMP_LINE=\"${COMP_WORDS[*]}\" && "
                             "COMP_POINT=${#COMP_LINE} && _kelvane kelvane \"${COMP_WORDS[COMP_CWORD]}\" && "
                             "printf \"%s\\n\" \"${COMPREPLY[@]}\" | LC_ALL=C sort' " KELVANE_COMPLETION;
        // Single quotes keep the shell from expanding ~ or * before the completion sees them, so a
        // word must hold no single quote itself.
        for (const std::string &w : words)
            script += " '" + w + "'";
        FILE *p = popen(script.c_str(), "r");
        if (!p)
            return "popen failed";
        std::string out;
        char buf[512];
        // The output is read to its end before pclose, so that the shell is not cut off while it
        // writes.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        int status = pclose(p);
        // A failure goes into the returned text, where it breaks the comparison and shows up in
        // the message.
        return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
    }

    std::string dir_;
};

const std::string REGISTERED = "complete -F _kelvane kelvane\n";

TEST_F(Completion, OffersTheOptionsThePortAndTheCommands)
{
    put("house.def", HOUSE_DEF);
    // An equals sign is a word of its own, as readline splits --device=s. An option's value is not
    // counted as the port, so 1 and 2 are still offered after -d /dev/x.
    const struct {
        std::vector<std::string> words;
        const char *offers;
    } cases[] = {
        { { "kelvane", "" }, "1\n2\n" },
        { { "kelvane", "-" }, "--\n--device\n--file\n--help\n--version\n-V\n-d\n-f\n-h\n" },
        { { "kelvane", "--f" }, "--file\n" },
        { { "kelvane", "-V", "--" }, "--\n--device\n--file\n--help\n--version\n" },
        { { "kelvane", "--", "" }, "1\n2\n" },
        { { "kelvane", "--", "-" }, "\n" },
        { { "kelvane", "-d", "" }, "none\nsim\n" },
        { { "kelvane", "--device", "=", "s" }, "sim\n" },
        { { "kelvane", "-d", "/dev/x", "" }, "1\n2\n" },
        { { "kelvane", "-f", "hou" }, "house.def\n" },
        { { "kelvane", "1", "lamps", "" }, "bright\ndim\noff\non\n" },
        { { "kelvane", "1", "lamps", "O" }, "off\non\n" },
        { { "kelvane", "-d", "sim", "1", "a1", "on", "hall", "d" }, "dim\n" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.words), REGISTERED + c.offers) << testing::PrintToString(c.words);
}

TEST_F(Completion, OffersTheNamesOfTheHouseDefinitionsFileInUse)
{
    put("house.def", HOUSE_DEF);
    put("other.def", OTHER_DEF);
    put("home/mine.def", OTHER_DEF);
    put("stars.def", STARS_DEF);
    // With none.def the offers are empty although house.def is there: a file that is named but
    // missing has no fallback.
    const struct {
        std::vector<std::string> words;
        const char *offers;
    } cases[] = {
        { { "kelvane", "1", "" }, "Lamps2\nhall\nlamps\nporch\n" },
        { { "kelvane", "2", "la" }, "Lamps2\nlamps\n" },
        { { "kelvane", "1", "a1", "on", "P" }, "porch\n" },
        { { "kelvane", "-f", "other.def", "1", "" }, "garden\nlast\n" },
        { { "kelvane", "-fother.def", "1", "" }, "garden\nlast\n" },
        { { "kelvane", "--file", "=", "other.def", "1", "" }, "garden\nlast\n" },
        { { "kelvane", "-f", "none.def", "1", "" }, "\n" },
        { { "kelvane", "-f", "stars.def", "1", "" }, "*\n*lamps\n" },
        { { "kelvane", "-f", "stars.def", "1", "*l" }, "*lamps\n" },
        // The shell makes ~/ the home folder in a word of its own, not after -f or --file=.
        { { "kelvane", "-f", "~/mine.def", "1", "" }, "garden\nlast\n" },
        { { "kelvane", "--file", "~/mine.def", "1", "" }, "garden\nlast\n" },
        { { "kelvane", "-f~/mine.def", "1", "" }, "\n" },
        { { "kelvane", "--file", "=", "~/mine.def", "1", "" }, "\n" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(c.words), REGISTERED + c.offers) << testing::PrintToString(c.words);
}

// Files are added from the least preferred place to the most, and the earlier ones stay, so each
// step shows that the new one wins.
TEST_F(Completion, FindsHouseDefWhereKelvaneDoes)
{
    const std::vector<std::string> words = { "kelvane", "1", "" };
    EXPECT_EQ(complete(words), REGISTERED + "\n");
    put("etc/kelvane/house.def", "system a1\n");
    EXPECT_EQ(complete(words), REGISTERED + "system\n");
    put("home/.config/kelvane/house.def", "home a1\n");
    // An empty XDG_CONFIG_HOME counts as unset, which leads to .config in the home folder.
    EXPECT_EQ(complete(words, "XDG_CONFIG_HOME="), REGISTERED + "home\n");
    put("config/kelvane/house.def", "user a1\n");
    EXPECT_EQ(complete(words), REGISTERED + "user\n");
    EXPECT_EQ(complete(words, "XDG_CONFIG_HOME=config"), REGISTERED + "home\n");     // a relative one counts for none
    put("house.def", "here a1\n");
    EXPECT_EQ(complete(words), REGISTERED + "here\n");
}

TEST_F(Completion, OffersSixtyFourNamesAtMost)
{
    std::string defs;
    // This makes 65 names, n10 to n74, so the sixty-fourth is n73 and n74 is the first left out.
    for (int n = 10; n < 75; n++)
        defs += "n" + std::to_string(n) + " a1\n";
    put("house.def", defs);
    std::string offers = complete({ "kelvane", "1", "n" });
    EXPECT_NE(offers.find("n73\n"), std::string::npos) << offers;
    EXPECT_EQ(offers.find("n74"), std::string::npos) << offers;
}

}   // namespace
