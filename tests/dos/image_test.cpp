// The start of KELVANE.COM as an 8086 sees it: up to the processor check (start_386 in the link map)
// the image holds 8086 instructions only, so that an older processor gets to the message.
#include <stdlib.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace {

struct instruction {
    unsigned address;
    std::vector<unsigned> bytes;
    std::string text;
};

// objdump's lines "     100:\tfc                   \tcld"; a long instruction goes on in a line of
// bytes alone.
std::vector<instruction> disassemble(const std::string &listing)
{
    std::vector<instruction> code;
    std::istringstream in(listing);
    std::regex line("^ *([0-9a-f]+):\t([0-9a-f ]+)\t?(.*)$");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        std::vector<unsigned> bytes;
        std::istringstream hex(m[2]);
        for (unsigned b; hex >> std::hex >> b;)
            bytes.push_back(b);
        if (m[3].length() == 0 && !code.empty())
            code.back().bytes.insert(code.back().bytes.end(), bytes.begin(), bytes.end());
        else
            code.push_back({ (unsigned)std::stoul(m[1], nullptr, 16), bytes, m[3] });
    }
    return code;
}

// The first byte that is not one of the 8086's prefixes (segment, lock, repeat).
unsigned opcode(const instruction &i)
{
    for (unsigned b : i.bytes)
        if (b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0xF0 && b != 0xF2 && b != 0xF3)
            return b;
    return 0x100;
}

// The opcodes that an 8086 does not have: the size prefixes 66h and 67h, FS and GS, the 0Fh page
// of two-byte instructions, and those of the 80186 and later in its one-byte table.
bool later_than_8086(unsigned op)
{
    return op == 0x0F || (op >= 0x60 && op <= 0x6F) || op == 0xC0 || op == 0xC1 || op == 0xC8 ||
           op == 0xC9 || op == 0xD6 || op == 0xF1 || op > 0xFF;
}

TEST(KelvaneCom, HoldsOnly8086InstructionsUntilItHasCheckedTheProcessor)
{
    if (!*KELVANE_COM)
        GTEST_SKIP() << "KELVANE.COM is not built: the compiler makes no 16-bit code";
    std::smatch m;
    std::string map = read_file(std::string(KELVANE_COM) + ".map");
    ASSERT_TRUE(std::regex_search(map, m, std::regex("0x([0-9a-f]+) +start_386\n")))
        << "no start_386 in the map";
    unsigned start_386 = std::stoul(m[1], nullptr, 16);

    std::string folder = make_temp_folder();
    child objdump({ OBJDUMP, "-D", "-b", "binary", "-mi8086", "--adjust-vma=0x100", KELVANE_COM }, {},
                  folder + "/listing", folder + "/errors");
    ASSERT_EQ(objdump.wait(10000), 0) << read_file(folder + "/errors");
    std::vector<instruction> code = disassemble(read_file(folder + "/listing"));
    remove_tree(folder);

    ASSERT_FALSE(code.empty());
    EXPECT_EQ(code.front().address, 0x100u);
    size_t n = 0;
    for (; n < code.size() && code[n].address < start_386; n++) {
        const instruction &i = code[n];
        EXPECT_FALSE(later_than_8086(opcode(i)) || i.text.find("(bad)") != std::string::npos)
            << std::hex << i.address << ": " << i.text;
    }
    ASSERT_LT(n, code.size());
    EXPECT_EQ(code[n].address, start_386) << "the check's last instruction runs into start_386";
    EXPECT_GE(n, 10u) << "too few instructions for the check";
}

}
