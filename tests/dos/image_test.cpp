// The start of KELVANE.COM as an 8086 sees it: up to the processor check (start_386 in the link map)
// the image holds 8086 instructions only, so that an older processor gets to the message; and the
// check's code, run on a model of each processor's FLAGS, refuses an 8086 and a 286.
#include <stdint.h>
#include <stdlib.h>

#include <regex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"
#include "link_map.h"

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

// The address of start_386 in the link map beside KELVANE.COM; 0 when it is not there.
unsigned start_386_address()
{
    return link_map_value("start_386\n");
}

TEST(KelvaneCom, HoldsOnly8086InstructionsUntilItHasCheckedTheProcessor)
{
    if (!*KELVANE_COM)
        GTEST_SKIP() << "KELVANE.COM is not built: the compiler makes no 16-bit code";
    unsigned start_386 = start_386_address();
    ASSERT_NE(start_386, 0u) << "no start_386 in the map";

    std::string folder = make_temp_folder("dos");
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

// The processors as a real-mode program sees bits 12 to 15 of FLAGS: an 8086 or 80186 always reads
// them set, a 286 always clear; a 386 lets a program change 12 to 14 (IOPL and NT), not 15.
struct flags_model {
    const char *name;
    uint16_t stuck_set, stuck_clear;
};
const flags_model I8086 = { "8086", 0xF000, 0 }, I286 = { "286", 0, 0xF000 }, I386 = { "386", 0, 0x8000 };
const uint16_t FLAGS_ALWAYS_SET = 0x0002, CF = 0x0001, ZF = 0x0040, SF = 0x0080, OF = 0x0800;
const uint16_t SYSTEM_FLAGS = 0x7200;      // NT, IOPL and IF, which no instruction of the check sets

// A .COM from its first instruction on, in one 64 KiB segment, until it reaches stop or ends through
// INT 21h: the instructions of the processor check and its message, and nothing else, which the
// model refuses. It gives what the program wrote with function 09h and its exit code; -1 for the
// code when it reached stop.
class real_mode {
public:
    real_mode(const flags_model &cpu, const std::string &image, uint16_t flags)
        : cpu_(cpu), mem_(0x10000), flags_(flags)
    {
        std::copy(image.begin(), image.end(), mem_.begin() + 0x100);
        reg_[SP] = 0xFFFE;
    }

    uint16_t flags() const { return read_flags(); }

    int run(uint16_t stop, std::string &written)
    {
        for (int steps = 0; steps < 1000; steps++) {
            if (ip_ == stop)
                return -1;
            uint16_t at = ip_;
            uint8_t op = fetch8();
            if (op == 0xFC) {                               // cld
            } else if (op >= 0xB8 && op <= 0xBF) {          // mov r16, imm16
                reg_[op - 0xB8] = fetch16();
            } else if (op == 0xB4) {                        // mov ah, imm8
                reg_[AX] = (reg_[AX] & 0x00FF) | fetch8() << 8;
            } else if (op >= 0x50 && op <= 0x57) {          // push r16
                push(reg_[op - 0x50]);
            } else if (op >= 0x58 && op <= 0x5F) {          // pop r16
                reg_[op - 0x58] = pop();
            } else if (op == 0x9C) {                        // pushf
                push(read_flags());
            } else if (op == 0x9D) {                        // popf
                flags_ = pop();
            } else if (op == 0x89 && (mem_[ip_] & 0xC0) == 0xC0) {     // mov r16, r16
                uint8_t modrm = fetch8();
                reg_[modrm & 7] = reg_[modrm >> 3 & 7];
            } else if (op == 0x25 || op == 0x0D || op == 0xA9) {       // and, or, test ax, imm16
                uint16_t v = fetch16();
                uint16_t r = op == 0x0D ? reg_[AX] | v : reg_[AX] & v;
                set_logic(r);
                if (op != 0xA9)
                    reg_[AX] = r;
            } else if (op == 0x3D) {                        // cmp ax, imm16
                uint16_t v = fetch16(), r = reg_[AX] - v;
                set_logic(r);
                if (reg_[AX] < v)
                    flags_ |= CF;
                if (((reg_[AX] ^ v) & (reg_[AX] ^ r)) & 0x8000)
                    flags_ |= OF;
            } else if (op >= 0x72 && op <= 0x75) {          // jb, jae, je, jne
                int8_t rel = (int8_t)fetch8();
                bool flag = op < 0x74 ? (flags_ & CF) != 0 : (flags_ & ZF) != 0;
                if (flag == (op % 2 == 0))     // the even ones jump on the flag set
                    ip_ += rel;
            } else if (op == 0xEB) {                        // jmp short
                int8_t rel = (int8_t)fetch8();
                ip_ += rel;
            } else if (op == 0xCD && mem_[ip_] == 0x21) {   // int 21h
                ip_++;
                uint8_t function = reg_[AX] >> 8;
                if (function == 0x4C)
                    return reg_[AX] & 0xFF;
                if (function != 0x09)
                    throw std::runtime_error("no model of INT 21h function " + std::to_string(function));
                for (uint16_t p = reg_[DX]; mem_[p] != '$'; p++)
                    written += (char)mem_[p];
            } else {
                throw std::runtime_error("no model of opcode " + std::to_string(op) + " at " +
                                         std::to_string(at));
            }
        }
        throw std::runtime_error("no end after 1000 instructions");
    }

private:
    enum { AX, CX, DX, BX, SP };

    uint16_t read_flags() const
    {
        return (uint16_t)((flags_ | cpu_.stuck_set | FLAGS_ALWAYS_SET) & ~cpu_.stuck_clear);
    }
    uint8_t fetch8() { return mem_[ip_++]; }
    uint16_t fetch16()
    {
        uint16_t v = mem_[ip_] | mem_[(uint16_t)(ip_ + 1)] << 8;
        ip_ += 2;
        return v;
    }
    void push(uint16_t v)
    {
        reg_[SP] -= 2;
        mem_[reg_[SP]] = v & 0xFF;
        mem_[(uint16_t)(reg_[SP] + 1)] = v >> 8;
    }
    uint16_t pop()
    {
        uint16_t v = mem_[reg_[SP]] | mem_[(uint16_t)(reg_[SP] + 1)] << 8;
        reg_[SP] += 2;
        return v;
    }
    void set_logic(uint16_t r)
    {
        flags_ &= ~(CF | ZF | SF | OF);
        if (r == 0)
            flags_ |= ZF;
        if (r & 0x8000)
            flags_ |= SF;
    }

    flags_model cpu_;
    std::vector<uint8_t> mem_;
    uint16_t reg_[8] = {};
    uint16_t ip_ = 0x100;
    uint16_t flags_;
};

TEST(KelvaneCom, RefusesToRunOnAProcessorBeforeThe386)
{
    if (!*KELVANE_COM)
        GTEST_SKIP() << "KELVANE.COM is not built: the compiler makes no 16-bit code";
    unsigned start_386 = start_386_address();
    ASSERT_NE(start_386, 0u) << "no start_386 in the map";
    const std::string image = read_file(KELVANE_COM);
    const struct {
        flags_model cpu;
        uint16_t flags;     // as DOS starts the program
        bool runs;
    } rows[] = {
        { I8086, 0xF202, false },
        { I8086, 0xF002, false },
        { I286, 0x0202, false },
        { I286, 0x0002, false },
        { I386, 0x0202, true },
        { I386, 0x3202, true },
        { I386, 0x7002, true },
    };
    for (const auto &r : rows) {
        std::ostringstream row;
        row << r.cpu.name << ", FLAGS " << std::hex << r.flags;
        SCOPED_TRACE(row.str());
        real_mode cpu(r.cpu, image, r.flags);
        std::string written;
        int code = cpu.run(start_386, written);
        if (r.runs) {
            EXPECT_EQ(code, -1) << written;
            EXPECT_EQ(written, "");
            EXPECT_EQ(cpu.flags() & SYSTEM_FLAGS, r.flags & SYSTEM_FLAGS)
                << "the check puts them back as it found them";
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_EQ(written, "\r\nError: kelvane needs a 386 or later!");
        }
    }
}

}
