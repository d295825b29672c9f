// Fuzz target: any DOS command tail of up to 127 bytes through the splitter of the DOS start-up. It
// writes nothing past the tail's terminator, and its arguments, quoted back by its own rules, split
// again into the same arguments.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"

namespace {

const size_t TAIL_MAX = 127;
const int MAXARGS = 64;

void check(bool ok, const char *what, const std::string &tail)
{
    if (!ok) {
        fprintf(stderr, "splitter property broken: %s\ntail: \"%s\"\n", what, tail.c_str());
        abort();
    }
}

// Splits text, and checks that the buffer past its terminator is untouched.
std::vector<std::string> split(const std::string &text)
{
    std::vector<char> buf(text.size() + 1 + 16, '~');
    memcpy(buf.data(), text.c_str(), text.size() + 1);
    char *argv[MAXARGS];
    int argc = split_args(buf.data(), argv, MAXARGS);
    check(argc >= 0 && argc <= MAXARGS, "no more arguments than there is room for", text);
    size_t end = strlen(text.c_str()) + 1;
    for (size_t n = end; n < buf.size(); n++)
        check(buf[n] == '~', "nothing written past the terminator", text);
    std::vector<std::string> args;
    for (int n = 0; n < argc; n++) {
        check(argv[n] >= buf.data() && argv[n] < buf.data() + end, "every argument lies in the tail", text);
        args.push_back(argv[n]);
    }
    return args;
}

// One argument as a tail writes it: between double quotes, a double quote as backslash and quote; the
// backslashes at its end stand after the closing quote, where no quote follows them.
std::string quote(const std::string &arg)
{
    size_t end = arg.find_last_not_of('\\') == std::string::npos ? 0 : arg.find_last_not_of('\\') + 1;
    std::string q = "\"";
    for (size_t n = 0; n < end; n++)
        q += arg[n] == '"' ? std::string("\\\"") : std::string(1, arg[n]);
    return q + "\"" + arg.substr(end);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TAIL_MAX)
        return 0;
    std::string tail((const char *)data, strnlen((const char *)data, size));    // the splitter stops at a NUL
    std::vector<std::string> args = split(tail);
    std::string again;
    for (const std::string &a : args)
        again += " " + quote(a);
    check(split(again) == args, "the arguments quoted back split into the same arguments", tail);
    return 0;
}
