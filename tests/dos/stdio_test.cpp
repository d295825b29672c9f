// The DOS library's files, compiled for the host over a stand-in for DOS's file functions: a read
// error that DOS reports (function 3Fh with the carry set) reaches ferror, and standard output and
// standard error reach their own handles.
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dos.h"

// The names that dos_stdio_names.h gives the DOS library's functions.
struct dos_file;
extern "C" {
extern dos_file *const dos_stdout;
extern dos_file *const dos_stderr;
int dos_printf(const char *fmt, ...);
int dos_fprintf(dos_file *f, const char *fmt, ...);
int dos_fflush(dos_file *f);
dos_file *dos_fopen(const char *name, const char *mode);
int dos_fgetc(dos_file *f);
int dos_ferror(dos_file *f);
}

namespace {

const int HANDLE = 5;               // the first handle past the five standard ones
std::string file_text;              // what house.def holds; after it, each read fails
size_t file_pos;
int reads;
std::map<int, std::string> written;     // by handle

}

// DOS for the library: one file, house.def, read in pieces of at most 3 bytes; then error 5.
int dos_open_read(const char *name)
{
    return strcmp(name, "house.def") == 0 ? HANDLE : -1;
}

int dos_read(int handle, void *buf, uint16_t n)
{
    reads++;
    if (handle != HANDLE || file_pos == file_text.size())
        return -1;
    size_t k = std::min<size_t>({ n, 3, file_text.size() - file_pos });
    memcpy(buf, file_text.data() + file_pos, k);
    file_pos += k;
    return k;
}

void dos_write(int handle, const void *buf, uint16_t n)
{
    written[handle].append((const char *)buf, n);
}

namespace {

TEST(DosStdio, AReadErrorEndsTheFileAndReachesFerror)
{
    file_text = "lamps a1\r\n";
    EXPECT_EQ(dos_fopen("house.def", "w"), nullptr);
    EXPECT_EQ(dos_fopen("other.def", "r"), nullptr);
    dos_file *f = dos_fopen("house.def", "r");
    ASSERT_NE(f, nullptr);
    std::string got;
    for (size_t k = 0; k < file_text.size(); k++)
        got += (char)dos_fgetc(f);
    EXPECT_EQ(got, file_text);
    EXPECT_EQ(dos_ferror(f), 0);
    EXPECT_EQ(reads, 4) << "the bytes come in the pieces DOS gives, without a read too many";
    EXPECT_EQ(dos_fgetc(f), EOF);
    EXPECT_NE(dos_ferror(f), 0);
    EXPECT_EQ(dos_fgetc(f), EOF);
    EXPECT_NE(dos_ferror(f), 0) << "the error stays";
    EXPECT_EQ(dos_fopen("house.def", "r"), nullptr) << "the library reads one file";
}

TEST(DosStdio, StandardErrorIsWrittenAtOnceAndLeavesStandardOutputOnItsHandle)
{
    written.clear();
    dos_printf("\nHouse A, ");
    dos_fprintf(dos_stderr, "kelvane: %s\n", "a note");
    EXPECT_EQ(written[2], "kelvane: a note\r\n");
    dos_printf("unit %d\n", 1);
    dos_fprintf(dos_stdout, "House %c\n", 'B');
    dos_printf("done");
    EXPECT_EQ(written[1], "") << "standard output waits for its buffer to fill or a flush";
    dos_fflush(dos_stdout);
    EXPECT_EQ(written[1], "\r\nHouse A, unit 1\r\nHouse B\r\ndone");
    EXPECT_EQ(written[2], "kelvane: a note\r\n");
}

}
