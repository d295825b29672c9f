// The DOS library's formatter and string functions, compiled for the host beside its C library: the
// formatter against the host's snprintf, the string functions in canary-filled buffers.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format.h"

// From here on the names of the DOS library's functions are those that dos_names.h gives them.
#include "dos_names.h"
#include "include/ctype.h"
#include "include/string.h"
#include "include/strings.h"

namespace {

// format is handed a bare function for its output, with no context argument, so put gathers the
// text here and each dos_format call must empty it first.
std::string formatted;

void put(char c)
{
    formatted += c;
}

// Returns a copy of the text, so a later call cannot change an earlier result. The check of the
// returned count is an EXPECT because an ASSERT returns without a value, which a function
// returning a string does not allow.
std::string dos_format(const char *fmt, ...)
{
    formatted.clear();
    va_list args;
    va_start(args, fmt);
    int n = format(put, fmt, args);
    va_end(args);
    EXPECT_EQ(n, (int)formatted.size()) << "the count of characters for \"" << fmt << '"';
    return formatted;
}

template <typename... A>
std::string host_format(const char *fmt, A... args)
{
    // Keep expected texts under 256 characters: snprintf cuts longer ones, and the comparison
    // would then fail.
    char buf[256];
    snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// The arguments are evaluated twice, once for each formatter, so they must have no side effects.
#define EXPECT_AS_HOST(...) EXPECT_EQ(dos_format(__VA_ARGS__), host_format(__VA_ARGS__))

TEST(Format, WritesTheConversionsThatTheProgramUsesAsTheHostDoes)
{
    EXPECT_AS_HOST("\n%s version %s", "kelvane", "1.3");
    EXPECT_AS_HOST("\nError: COM%d (at %0x) not available.", 2, 0u);
    EXPECT_AS_HOST("%0x %x %x %x", 0x3F8u, 0u, 0xABCDEFu, 0xFFFFFFFFu);
    // INT_MIN has no positive counterpart in an int, so a formatter that simply negates it
    // overflows.
    EXPECT_AS_HOST("%d|%d|%d|%d|%d", 0, 7, -42, INT_MAX, INT_MIN);
    EXPECT_AS_HOST("\nHouse %c, %s%c", 'P', "", '*');
    EXPECT_AS_HOST("unit %.*s, ", 2, "16xyz");
    // Precision 0 writes nothing, 10 stops at the terminator, and a negative one counts as none
    // given: "[][abc][abc]".
    EXPECT_AS_HOST("[%.*s][%.*s][%.*s]", 0, "abc", 10, "abc", -1, "abc");
    EXPECT_AS_HOST("\nError: Duplicate definition %s at line %d.", "LAMPS", 3);
}

TEST(Format, ReadsNoFurtherThanThePrecision)
{
    const char unit[3] = { '1', '6', '!' };     // no terminator: the precision alone ends it
    EXPECT_EQ(dos_format("unit %.*s", 2, unit), "unit 16");
    EXPECT_EQ(dos_format("unit %.*s", 3, unit), "unit 16!");
}

TEST(Format, WritesOtherConversionsAsTheyStand)
{
    // Compared with a literal, since the host would turn %% into one sign. The lone % at the end
    // must not lead the formatter past the terminator.
    EXPECT_EQ(dos_format("100%% %q %5d %"), "100%% %q %5d %");
}

// A buffer filled with a canary byte, to see what a function wrote and that it wrote nothing more.
struct canary_buffer {
    static const char CANARY = '~';
    char bytes[16];

    canary_buffer() { memset(bytes, CANARY, sizeof bytes); }
    std::string all() const { return std::string(bytes, sizeof bytes); }
    // The text written may be at most 16 bytes, as the subtraction is unsigned, and should hold no
    // '~', which would look like an untouched byte.
    static std::string expect(const std::string &written)
    {
        return written + std::string(sizeof bytes - written.size(), CANARY);
    }
};

TEST(String, StrcpyCopiesTheTextAndItsTerminator)
{
    canary_buffer b;
    EXPECT_EQ(dos_strcpy(b.bytes, "house.def"), b.bytes);
    // The explicit length 10 takes in the terminator after the nine characters; the other six
    // bytes must still be canaries.
    EXPECT_EQ(b.all(), canary_buffer::expect(std::string("house.def", 10)));
}

TEST(String, StrncpyFillsExactlyNBytes)
{
    // A short source is padded with zeros up to n, so "on" with 9 gets seven of them. One of n
    // characters or more gets no terminator, and n = 0 writes nothing.
    struct {
        const char *src;
        size_t n;
        std::string written;
    } cases[] = {
        { "on", 9, std::string("on\0\0\0\0\0\0\0", 9) },
        { "brightness", 9, "brightnes" },
        { "off", 3, "off" },
        { "", 2, std::string("\0\0", 2) },
        { "dim", 0, "" },
    };
    for (const auto &c : cases) {
        canary_buffer b;
        EXPECT_EQ(dos_strncpy(b.bytes, c.src, c.n), b.bytes);
        EXPECT_EQ(b.all(), canary_buffer::expect(c.written)) << c.src << ", " << c.n;
    }
}

TEST(String, StrlenCountsUpToTheTerminator)
{
    EXPECT_EQ(dos_strlen(""), 0u);
    EXPECT_EQ(dos_strlen("1"), 1u);
    EXPECT_EQ(dos_strlen("a1 a2\tb3"), 8u);
}

TEST(String, StrchrFindsTheFirstOneOrTheTerminator)
{
    const char text[] = "a1 b\xE9 b3";
    EXPECT_EQ(dos_strchr(text, 'b'), text + 3);
    // Where char is signed the stored byte is negative, so this match needs the argument converted
    // to char before comparing.
    EXPECT_EQ(dos_strchr(text, 0xE9), text + 4);
    EXPECT_EQ(dos_strchr(text, 0), text + 8);
    EXPECT_EQ(dos_strchr(text, 'z'), nullptr);
}

TEST(String, StrtokRGivesTheTokensAndCutsTheTextInPlace)
{
    struct {
        const char *text;
        const char *delims;
        std::vector<std::string> tokens;
    } cases[] = {
        { "lamps b17", " ", { "lamps", "b17" } },
        { "  a1   a2 ", " ", { "a1", "a2" } },
        { "a1,a2;;b3", ",;", { "a1", "a2", "b3" } },
        { "porch", " ", { "porch" } },
        { "", " ", {} },
        { "   ", " ", {} },
    };
    for (const auto &c : cases) {
        // The function writes terminators into its text, so each case is copied out of its literal
        // into a writable array.
        char text[32];
        snprintf(text, sizeof text, "%s", c.text);
        std::vector<std::string> tokens;
        // Left unset on purpose: the first call must set it even for an empty text, because the
        // call after the loop reads it.
        char *place;
        for (char *t = dos_strtok_r(text, c.delims, &place); t; t = dos_strtok_r(nullptr, c.delims, &place)) {
            EXPECT_GE(t, text);
            EXPECT_LT(t, text + sizeof text);
            tokens.push_back(t);
        }
        EXPECT_EQ(tokens, c.tokens) << '"' << c.text << '"';
        EXPECT_EQ(dos_strtok_r(nullptr, c.delims, &place), nullptr) << "once more after the end";
    }
}

TEST(String, StrcasecmpComparesAsciiWithoutRegardToCase)
{
    EXPECT_EQ(dos_strcasecmp("Lamps", "lAMPS"), 0);
    EXPECT_EQ(dos_strcasecmp("", ""), 0);
    EXPECT_LT(dos_strcasecmp("a", "B"), 0);
    EXPECT_GT(dos_strcasecmp("b", "A"), 0);
    EXPECT_GT(dos_strcasecmp("porch2", "PORCH"), 0);
    EXPECT_LT(dos_strcasecmp("porch", "PORCH2"), 0);
    // '[' is 0x5B and 'a' 0x61; folding to upper case would compare with 'A', 0x41, and reverse
    // the sign.
    EXPECT_LT(dos_strcasecmp("[", "a"), 0) << "'[' comes after 'A' but before 'a'";
    // These two bytes differ by 0x20, just as an ASCII letter's two cases do.
    EXPECT_NE(dos_strcasecmp("\xE9", "\xC9"), 0) << "no case outside ASCII";
}

// Only the sign of a comparison is specified, so both results are reduced to -1, 0 or 1 before
// they are compared.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

TEST(String, StrcasecmpFoldsTheLettersUpToTheEndsOfTheAlphabetAndNothingNextToThem)
{
    // '@' and '[' stand just outside A to Z, '`' and '{' just outside a to z.
    const char chars[] = "@AMZ[`amz{";
    for (const char *a = chars; *a; a++) {
        for (const char *b = chars; *b; b++) {
            const char x[] = { *a, 0 }, y[] = { *b, 0 };
            EXPECT_EQ(sign(dos_strcasecmp(x, y)), sign(strcasecmp(x, y))) << x << " against " << y;
        }
    }
    EXPECT_EQ(dos_strcasecmp("Zone", "zONE"), 0);
    // '@' and '`' are 0x40 and 0x60, so folding by setting bit 0x20 without a range check would
    // make them equal; likewise '[' and '{' below.
    EXPECT_LT(dos_strcasecmp("porch@", "PORCH`"), 0);
    EXPECT_LT(dos_strcasecmp("porch[", "PORCH{"), 0);
}

TEST(Ctype, ClassifiesAndChangesTheCaseOfAsciiOnly)
{
    // The three strings run in parallel: position k holds the upper-case result, the lower-case
    // result and the input.
    const char *upper = "AZAZ@[`{09\xE9";
    const char *lower = "azaz@[`{09\xE9";
    const char *given = "azAZ@[`{09\xE9";
    for (int k = 0; given[k]; k++) {
        EXPECT_EQ(dos_toupper((unsigned char)given[k]), (unsigned char)upper[k]) << given[k];
        EXPECT_EQ(dos_tolower((unsigned char)given[k]), (unsigned char)lower[k]) << given[k];
    }
    // EOF is negative and must come back whole, not cut down to a character.
    EXPECT_EQ(dos_toupper(EOF), EOF);
    EXPECT_EQ(dos_tolower(EOF), EOF);

    for (int c : std::vector<int>{ '0', '5', '9' })
        EXPECT_TRUE(dos_isdigit(c)) << (char)c;
    // '/' and ':' are the neighbours of '0' and '9', and 0xB2 is '2' (0x32) with the top bit set.
    for (int c : std::vector<int>{ '/', ':', 'a', ' ', 0, 0xB2, EOF })
        EXPECT_FALSE(dos_isdigit(c)) << c;
}

}
