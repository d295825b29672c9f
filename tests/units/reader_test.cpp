// The reader of house.def and the name lookup, on files made for each case.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "errors.h"
#include "housedef.h"

namespace {

// One definition copied out of the reader's table as owned strings, so two whole tables can be
// compared and printed by the test framework.
struct Def {
    std::string name, units;
    // The comparison is exact, including letter case and spaces, so a unit text that loses its
    // trailing spaces counts as a difference.
    bool operator==(const Def &o) const { return name == o.name && units == o.units; }
};

// GoogleTest finds this operator when it reports a mismatch between tables. PrintToString quotes
// and escapes each string, which makes tabs and trailing spaces visible.
std::ostream &operator<<(std::ostream &os, const Def &d)
{
    return os << "{" << testing::PrintToString(d.name) << ", " << testing::PrintToString(d.units) << "}";
}

// Loads text as house.def into *hd and gives the reader's error.
int load_into(HOUSEDEFS *hd, const std::string &text)
{
    // tmpfile opens in binary update mode, so carriage returns and Ctrl-Z reach the reader
    // unchanged, and the file goes away at fclose.
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    // A stream needs a flush or a repositioning between writing and reading; this also puts the
    // reader at the first byte.
    rewind(f);
    int err = ReadHouseDefs(hd, f, nullptr);
    fclose(f);
    return err;
}

// Copies the first numdefs entries in their stored order. The order matters, because LookupName
// answers with a position in this table.
std::vector<Def> table(const HOUSEDEFS &hd)
{
    std::vector<Def> defs;
    for (int n = 0; n < hd.numdefs; n++)
        defs.push_back({ hd.defs[n].name, hd.defs[n].units });
    return defs;
}

struct Case {
    const char *what;
    std::string text;
    std::vector<Def> defs;
    int lines;          // lines read, as the duplicate message would count them
};

// Gives GoogleTest the short description as the printed form of a parameter, in place of a dump of
// the object.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

class Reader : public ::testing::TestWithParam<Case> {};

TEST_P(Reader, LoadsTheTable)
{
    const Case &c = GetParam();
    HOUSEDEFS hd;
    EXPECT_EQ(load_into(&hd, c.text), ERR_NONE) << c.what;
    EXPECT_EQ(table(hd), c.defs) << c.what;
    EXPECT_EQ(hd.lineknt, c.lines) << c.what;
}

// It has no line end after lamps C1, so the cases using it also check that an unterminated last
// line is stored and counted. It must stay above kCases, whose initialiser copies it.
const std::string EXAMPLE = "* my house\n\nporch A1\n  Garden   B2 B3\nlamps C1";

// Definitions n1 to n<count>.
std::string definitions(int count)
{
    std::string s;
    for (int k = 1; k <= count; k++)
        s += "n" + std::to_string(k) + " a" + std::to_string(k) + "\n";
    return s;
}

// The table that definitions(count) should load into, so the two must change together: for 2 both
// give n1 with a1, then n2 with a2.
std::vector<Def> table_of(int count)
{
    std::vector<Def> d;
    for (int k = 1; k <= count; k++)
        d.push_back({ "n" + std::to_string(k), "a" + std::to_string(k) });
    return d;
}

// A comment line of length characters before its line end.
std::string comment(size_t length)
{
    // The asterisk and the space take two of the characters, so length must be at least 2; below
    // that the unsigned subtraction wraps round.
    return "* " + std::string(length - 2, '.');
}

// The long lines are built around a read of at most 98 characters, line end included. With 97
// characters the line end still fits; with 98 it is left for a second read, which counts as a
// blank line. In the 120-character case 5 + 93 fills the first read, so n2 starts the next one.
// The comment of 196 is exactly two reads, so its tail would start a third. Literals are split
// after \x1a where the next character is a hex digit, which would otherwise join the escape.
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
    { "sixty-four definitions", definitions(64), table_of(64), 64 },
    { "sixty-four definitions, then comments, blanks and spaces", definitions(64) + "* c\n\n   \n", table_of(64), 67 },
    { "sixty-four definitions, then a definition after Ctrl-Z", definitions(64) + "\x1an65 a1\n", table_of(64), 64 },
    // A comment is skipped to its end whatever its length, and counts as one line.
    { "a comment longer than a read, then the name its tail would make", comment(196) + " lamps c9\nlamps a1\n",
      { { "lamps", "a1" } }, 2 },
    { "a comment of 97 characters", comment(97) + "\nm z\n", { { "m", "z" } }, 2 },
    { "a comment of 98 characters", comment(98) + "\nm z\n", { { "m", "z" } }, 2 },
    { "a comment of 300 characters with CR LF", comment(300) + " x1\r\nm z\r\n", { { "m", "z" } }, 2 },
    { "a long comment at the end, without a line end", "m z\n" + comment(250), { { "m", "z" } }, 2 },
    { "a long comment ended by Ctrl-Z", comment(150) + "\x1an b1\n", {}, 1 },
};

INSTANTIATE_TEST_SUITE_P(Files, Reader, ::testing::ValuesIn(kCases));

// A load that stops at an error: the error, its line, and the table as it was before.
TEST(ReaderErrors, ADefinitionPastTheSixtyFourthIsAnError)
{
    // The full table is reported ahead of other errors: the name of 60 characters gives
    // ERR_TOOMANY and not ERR_NAMELEN, and N1, which repeats n1, does not give ERR_DUPLICATE.
    struct {
        const char *what;
        std::string rest;       // what follows the sixty-fourth definition
        int line;
    } cases[] = {
        { "a definition after comments, blanks and spaces", "* c\n\n   \nn65 a65\n", 68 },
        { "a name too long", std::string(60, 'x') + "\n", 65 },
        { "a repeat", "N1 b1", 65 },
    };
    for (const auto &c : cases) {
        HOUSEDEFS hd;
        EXPECT_EQ(load_into(&hd, definitions(64) + c.rest), ERR_TOOMANY) << c.what;
        EXPECT_EQ(hd.lineknt, c.line) << c.what;
        EXPECT_EQ(table(hd), table_of(64)) << c.what;
    }
}

TEST(ReaderErrors, ANameTooLongOrRepeatedIsAnError)
{
    struct {
        const char *what;
        std::string text;
        int err, line;
        // Holds the repeated name as spelled in the later line, PORCH and not porch, and is empty
        // when the outcome is not a duplicate.
        const char *dupname;
        std::vector<Def> defs;
    } cases[] = {
        { "a name of 40 characters", "a b1\n* c\n" + std::string(40, 'n') + " a1\n", ERR_NAMELEN, 3, "", { { "a", "b1" } } },
        { "a name of 39 characters", std::string(39, 'n') + " a1\n", ERR_NONE, 1, "", { { std::string(39, 'n'), "a1" } } },
        { "a repeat in the other case", "porch a1\n\nPORCH b2\n", ERR_DUPLICATE, 3, "PORCH", { { "porch", "a1" } } },
    };
    for (const auto &c : cases) {
        HOUSEDEFS hd;
        EXPECT_EQ(load_into(&hd, c.text), c.err) << c.what;
        EXPECT_EQ(hd.lineknt, c.line) << c.what;
        EXPECT_STREQ(hd.dupname, c.dupname) << c.what;
        EXPECT_EQ(table(hd), c.defs) << c.what;
    }
}

// A stream that gives text and then fails every read, counting the reads after the failure.
struct failing_stream {
    std::string text;
    size_t at = 0;
    int failed_reads = 0;
};

ssize_t read_failing(void *cookie, char *buf, size_t size)
{
    failing_stream *s = static_cast<failing_stream *>(cookie);
    // Once all the text is handed out, this and every later read fails.
    if (s->at == s->text.size()) {
        // The 101st failed read ends the test program, since a reader that kept retrying would
        // otherwise loop for ever.
        if (++s->failed_reads > 100)
            abort();                // the reader does not give up
        errno = EIO;
        // A return of 0 would mean end of file; -1 sets the stream's error state, which is what
        // separates ERR_READ from a normal end.
        return -1;
    }
    // stdio chooses size, so the text may go out in several pieces. at never passes the end, so
    // the subtraction cannot wrap.
    size_t n = std::min(size, s->text.size() - s->at);
    memcpy(buf, s->text.data() + s->at, n);
    s->at += n;
    return (ssize_t)n;
}

TEST(ReaderErrors, AReadErrorAfterSomeDefinitionsIsAnError)
{
    // The failure comes after a few definitions, after a full table, and inside a comment that has
    // no line end yet.
    for (const std::string &text : { definitions(3), definitions(20), definitions(64), definitions(2) + comment(150) }) {
        failing_stream s{ text };
        // The stream keeps a pointer to s, which must therefore outlive fclose. Only the read
        // function is supplied.
        FILE *f = fopencookie(&s, "r", { read_failing, nullptr, nullptr, nullptr });
        HOUSEDEFS hd;
        EXPECT_EQ(ReadHouseDefs(&hd, f, nullptr), ERR_READ) << text.size();
        fclose(f);
    }
}

// Two tables at once, as a reload beside the one in use: each keeps its own definitions.
TEST(ReaderTables, ALoadChangesOnlyItsOwnTable)
{
    // Both loads finish before any check, so storage shared between the tables would show up as
    // changed entries in in_use.
    HOUSEDEFS in_use, reloaded;
    ASSERT_EQ(load_into(&in_use, "porch a1\nhall b2\n"), ERR_NONE);
    ASSERT_EQ(load_into(&reloaded, "hall c3\n"), ERR_NONE);
    EXPECT_EQ(table(in_use), (std::vector<Def>{ { "porch", "a1" }, { "hall", "b2" } }));
    EXPECT_EQ(table(reloaded), (std::vector<Def>{ { "hall", "c3" } }));
    EXPECT_EQ(LookupName(&in_use, "hall"), 1);
    // 0 is a hit on the first entry and -1 means not found, so the result cannot be tested as true
    // or false.
    EXPECT_EQ(LookupName(&reloaded, "hall"), 0);
    EXPECT_EQ(LookupName(&reloaded, "porch"), -1);
}

TEST(Lookup, IgnoresTheCaseOfLettersOnly)
{
    HOUSEDEFS hd;
    // The positions expected below follow the order of these lines: porch 0, Garden 1, x[ 2 and
    // the accented name 3.
    ASSERT_EQ(load_into(&hd, "porch A1\nGarden B2\nx[ c3\ncaf\xc3\xa9 d4\n"), ERR_NONE);
    EXPECT_EQ(LookupName(&hd, "garden"), 1);
    EXPECT_EQ(LookupName(&hd, "GARDEN"), 1);
    EXPECT_EQ(LookupName(&hd, "PORCH"), 0);
    EXPECT_EQ(LookupName(&hd, "X["), 2);
    EXPECT_EQ(LookupName(&hd, "x{"), -1);                   // [ and { differ by the case bit only
    EXPECT_EQ(LookupName(&hd, "CAF\xc3\xa9"), 3);
    EXPECT_EQ(LookupName(&hd, "caf\xc3\x89"), -1);           // no folding above code 127
    // The whole name has to match: neither a longer nor a shorter text finds porch, and units such
    // as A1 are not searched.
    EXPECT_EQ(LookupName(&hd, "porches"), -1);
    EXPECT_EQ(LookupName(&hd, "porc"), -1);
    EXPECT_EQ(LookupName(&hd, "A1"), -1);
    EXPECT_EQ(LookupName(&hd, nullptr), -1);
}

TEST(Lookup, FindsNothingWithoutAFile)
{
    HOUSEDEFS hd;
    // Fills the table first, so the checks below show that a load with a null file empties it and
    // does not merely leave it alone.
    ASSERT_EQ(load_into(&hd, "porch a1\n"), ERR_NONE);
    EXPECT_EQ(ReadHouseDefs(&hd, nullptr, nullptr), ERR_NONE);
    EXPECT_EQ(hd.numdefs, 0);
    EXPECT_EQ(LookupName(&hd, ""), -1);
    EXPECT_EQ(LookupName(&hd, "porch"), -1);
}

}   // namespace
