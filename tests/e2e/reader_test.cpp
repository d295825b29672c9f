// The reader of house.def and the name lookup, on files made for each case.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "kelvane.h"

namespace {

// The tests hand texts to ReadHouseDefs as files and check the table that it leaves in the globals
// housedefs, numdefs and lineknt. load does this for one text and copies the entries into Def
// values, which can be compared and printed. As the globals hold what the last call left, a test
// has to load before it looks at lineknt or calls LookupName. The limit on definitions and the
// message about it are tested with standard error captured.
struct Def {
    std::string name, units;
    bool operator==(const Def &o) const { return name == o.name && units == o.units; }
};

// PrintToString quotes the text and escapes control characters, so that a tab or a space at the
// end can be seen when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Def &d)
{
    return os << "{" << testing::PrintToString(d.name) << ", " << testing::PrintToString(d.units) << "}";
}

// Loads text as house.def and gives the table.
std::vector<Def> load(const std::string &text)
{
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    // Besides going back to the start, this is the positioning call that C requires between
    // writing to a stream and reading from it.
    rewind(f);
    ReadHouseDefs(f);
    fclose(f);
    std::vector<Def> defs;
    // The entries are copied into strings, so the result does not change when a later load fills
    // the table again.
    for (int n = 0; n < numdefs; n++)
        defs.push_back({ housedefs[n].name, housedefs[n].units });
    return defs;
}

struct Case {
    const char *what;
    std::string text;
    std::vector<Def> defs;
    int lines;          // lines read, as the duplicate message would count them
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

class Reader : public ::testing::TestWithParam<Case> {};

TEST_P(Reader, LoadsTheTable)
{
    const Case &c = GetParam();
    EXPECT_EQ(load(c.text), c.defs) << c.what;
    // Has to come after the comparison above, whose call of load sets lineknt.
    EXPECT_EQ(lineknt, c.lines) << c.what;
}

// The last line has no newline and still counts, which makes five lines.
const std::string EXAMPLE = "* my house\n\nporch A1\n  Garden   B2 B3\nlamps C1";

std::string sixteen_definitions()
{
    std::string s;
    for (int k = 1; k <= 15; k++)
        s += "n" + std::to_string(k) + " a" + std::to_string(k) + "\n";
    return s + "n1 b1\n";      // a repeat that is never loaded
}

std::vector<Def> fifteen_definitions()
{
    // Must stay in step with the first fifteen lines that sixteen_definitions writes.
    std::vector<Def> d;
    for (int k = 1; k <= 15; k++)
        d.push_back({ "n" + std::to_string(k), "a" + std::to_string(k) });
    return d;
}

// A read takes at most 98 characters, the newline included. With 97 and a newline the line fits,
// while with 98 the newline is left for a second read, which counts as a blank line: 3 instead of
// 2. In the line of 120, "n1 a1" and 93 spaces fill the first read, and "n2 b2" begins the next as
// a definition of its own. The literals are split after \x1a where the next character is a hex
// digit and would join the escape.
const Case kCases[] = {
    { "comments, blanks, three definitions", EXAMPLE,
      { { "porch", "A1" }, { "Garden", "B2 B3" }, { "lamps", "C1" } }, 5 },
    { "the same with CR LF", "* my house\r\n\r\nporch A1\r\n  Garden   B2 B3\r\nlamps C1\r\n",
      { { "porch", "A1" }, { "Garden", "B2 B3" }, { "lamps", "C1" } }, 5 },
    { "carriage returns anywhere", "po\rrch A\r1\r\r\n", { { "porch", "A1" } }, 1 },
    { "empty file", "", {}, 0 },
    { "only comments, blanks and spaces", "*\n\n   \n* x y\n \n", {}, 5 },
    { "Ctrl-Z ends the file", "a b1\nc d\x1a" "1\ne f2\n", { { "a", "b1" }, { "c", "d" } }, 2 },
    { "Ctrl-Z at the start of a line", "a b1\n\x1a" "c d\n", { { "a", "b1" } }, 1 },
    { "a name alone", "alone\nspaced   \n", { { "alone", "" }, { "spaced", "" } }, 2 },
    { "spaces at the end of a definition stay", "n a1  b2  \n", { { "n", "a1  b2  " } }, 1 },
    { "a tab is part of the name", "name\ta1\n", { { "name\ta1", "" } }, 1 },
    { "a tab after the space begins the definition", "name \ta1\n", { { "name", "\ta1" } }, 1 },
    { "an asterisk after spaces is a name", "  *star a1\n", { { "*star", "a1" } }, 1 },
    { "a name like a unit", "a1 b5\n", { { "a1", "b5" } }, 1 },
    { "a line of 97 characters is one read", "n " + std::string(95, 'y') + "\nm z\n",
      { { "n", std::string(95, 'y') }, { "m", "z" } }, 2 },
    { "a line of 98 characters is two reads, the second blank", "n " + std::string(96, 'y') + "\nm z\n",
      { { "n", std::string(96, 'y') }, { "m", "z" } }, 3 },
    { "a line of 120 characters is two lines",
      "n1 a1" + std::string(93, ' ') + "n2 b2" + std::string(17, ' ') + "\nn3 c3\n",
      { { "n1", "a1" + std::string(93, ' ') }, { "n2", "b2" + std::string(17, ' ') }, { "n3", "c3" } }, 3 },
    { "the rest of a long line that starts with an asterisk",
      "n a1" + std::string(94, ' ') + "*comment\nm c\n",
      { { "n", "a1" + std::string(94, ' ') }, { "m", "c" } }, 3 },
    { "fifteen definitions, the sixteenth not loaded", sixteen_definitions(),
      fifteen_definitions(), 15 },
};

INSTANTIATE_TEST_SUITE_P(Files, Reader, ::testing::ValuesIn(kCases));

TEST(Reader, NamesTheFirstDefinitionNotLoaded)
{
    // Cuts off the sixteenth line and leaves fifteen definitions, to which the cases add their own
    // ending.
    const std::string full = sixteen_definitions().substr(0, sixteen_definitions().rfind("n1 b1"));
    struct {
        const char *what;
        std::string rest;       // what follows the fifteenth definition
        // Lines are counted from the start of the file: after fifteen definitions the comment, the
        // empty line and the spaces are 16 to 18, so n16 is at 19.
        int line;               // the line standard error names; 0: it says nothing
    } cases[] = {
        { "nothing more", "", 0 },
        { "only comments, blanks and spaces", "* c\n\n   \n", 0 },
        { "a definition after them", "* c\n\n   \nn16 a16\n", 19 },
        { "a name too long, not loaded and not refused", std::string(60, 'x') + "\n", 16 },
        { "a repeat, not refused", "N1 b1", 16 },
        { "a definition after Ctrl-Z", "\x1an16 a16\n", 0 },
    };
    for (const auto &c : cases) {
        // Capturing has to begin before load, which writes the message, and GetCapturedStderr ends
        // it again for the next case.
        testing::internal::CaptureStderr();
        std::vector<Def> defs = load(full + c.rest);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.line) {
            EXPECT_EQ(err, "kelvane: house.def: at most 15 definitions are loaded; line " + std::to_string(c.line) +
                               " and the lines after it are not\n")
                << c.what;
        } else {
            EXPECT_EQ(err, "") << c.what;
        }
        EXPECT_EQ(defs, fifteen_definitions()) << c.what;
        EXPECT_EQ(lineknt, 15) << c.what;
    }
}

TEST(Lookup, IgnoresTheCaseOfLettersOnly)
{
    // LookupName gives the position in the table, which is the order of these lines counted from
    // 0. Only a whole name matches, so neither "porc" nor "porches" finds porch, and units such as
    // A1 are not searched.
    load("porch A1\nGarden B2\nx[ c3\ncaf\xc3\xa9 d4\n");
    EXPECT_EQ(LookupName("garden"), 1);
    EXPECT_EQ(LookupName("GARDEN"), 1);
    EXPECT_EQ(LookupName("PORCH"), 0);
    EXPECT_EQ(LookupName("X["), 2);
    EXPECT_EQ(LookupName("x{"), -1);                   // [ and { differ by the case bit only
    EXPECT_EQ(LookupName("CAF\xc3\xa9"), 3);
    EXPECT_EQ(LookupName("caf\xc3\x89"), -1);           // no folding above code 127
    EXPECT_EQ(LookupName("porches"), -1);
    EXPECT_EQ(LookupName("porc"), -1);
    EXPECT_EQ(LookupName("A1"), -1);
    EXPECT_EQ(LookupName(nullptr), -1);
}

TEST(Lookup, FindsNothingWithoutAFile)
{
    // A null file empties the table, so names loaded by an earlier test in the same process are no
    // longer found.
    ReadHouseDefs(nullptr);
    EXPECT_EQ(numdefs, 0);
    EXPECT_EQ(LookupName(""), -1);
    EXPECT_EQ(LookupName("porch"), -1);
}

}   // namespace
