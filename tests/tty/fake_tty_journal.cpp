// The fake device's journal read back and decoded, and the name of its lock file.
#include "fake_tty_journal.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fake_tty.h"

std::vector<log_entry> parse_log(const std::string &text)
{
    std::vector<log_entry> log;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        log_entry e;
        std::string bits;
        int dtr, rts;
        f >> e.ns >> e.pid >> e.request >> bits >> dtr >> rts;
        // Base 0 lets the prefix choose the radix, so 0x6 and 6 both give 6; a line without this
        // field makes stoi throw.
        e.bits = std::stoi(bits, nullptr, 0);
        e.dtr = dtr;
        e.rts = rts;
        log.push_back(e);
    }
    return log;
}

std::vector<cm17a_event> decode_journal(const std::vector<log_entry> &log, const cm17a_timing &timing)
{
    if (log.empty())
        return {};
    // Times reach the model relative to the first entry: with a start of 2000, an entry at 5000
    // arrives as 3000.
    const uint64_t start = log.front().ns;
    bool dtr = log.front().dtr, rts = log.front().rts;
    cm17a_model model(timing, dtr, rts);
    for (const log_entry &e : log) {
        // Entries that leave both lines as they were, such as a TIOCMGET, are no change to the
        // model.
        if (e.dtr == dtr && e.rts == rts)
            continue;
        dtr = e.dtr;
        rts = e.rts;
        model.lines(e.ns - start, dtr, rts);
    }
    model.finish(log.back().ns - start);
    return model.take_events();
}

std::string lock_file(const char *dir, const std::string &file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return "";
    // stat follows links, so every name of device 1:3 gives kelvane-tty-1-3.lock.
    if (S_ISCHR(st.st_mode))
        return std::string(dir) + "/kelvane-tty-" + std::to_string(major(st.st_rdev)) + "-" +
               std::to_string(minor(st.st_rdev)) + ".lock";
    // An inode number is unique only within its filesystem, hence st_dev beside it.
    return std::string(dir) + "/kelvane-tty-file-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) +
           ".lock";
}

void plug_in(const std::string &path, int modem, tcflag_t cflag)
{
    fake_tty_state st;
    memset(&st, 0, sizeof st);
    st.modem = modem;
    st.tio.c_cflag = cflag;
    // The temporary stream closes, and so flushes, at the end of this statement, before the rename
    // puts the new inode at path.
    std::ofstream(path + ".new", std::ios::binary).write((const char *)&st, sizeof st);
    if (rename((path + ".new").c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot plug the fake device in at " + path);
}
