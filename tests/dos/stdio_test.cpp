// The DOS library's input file, compiled for the host over a stand-in for DOS's file functions: a
// read error that DOS reports (function 3Fh with the carry set) reaches ferror.
#include <stdint.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "dos.h"

// The names that dos_stdio_names.h gives the DOS library's functions.
struct dos_file;
extern "C" {
dos_file *dos_fopen(const char *name, const char *mode);
int dos_fgetc(dos_file *f);
int dos_ferror(dos_file *f);
}

namespace {

const int HANDLE = 5;               // the first handle past the five standard ones
std::string file_text;              // what house.def holds; after it, each read fails
size_t file_pos;
int reads;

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

void dos_write(int, const void *, uint16_t) {}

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

}
