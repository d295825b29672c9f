// What the tty tests and the timing benchmark share about the fake device: the interposer's journal
// read back and decoded, and the lock file that kelvane takes for the device.
#ifndef KELVANE_TESTS_FAKE_TTY_JOURNAL_H
#define KELVANE_TESTS_FAKE_TTY_JOURNAL_H

#include <stdint.h>
#include <termios.h>

#include <string>
#include <vector>

#include "platform/host/pc/cm17a_model.h"

// One entry of the interposer's log.
struct log_entry {
    uint64_t ns;
    int pid;
    std::string request;    // open, TIOCMGET, TIOCMBIS, TIOCMBIC
    int bits;               // the lines found or read, or what was set or cleared
    bool dtr, rts;          // the lines after it
};

std::vector<log_entry> parse_log(const std::string &text);

// What the transmitter model, with the given timing, makes of the ioctls of a log without its opens:
// the first entry is the program's TIOCMGET, which gives the lines as they stood at the start.
std::vector<cm17a_event> decode_journal(const std::vector<log_entry> &log, const cm17a_timing &timing);

// Plugs the fake device in at path: a new file, its lines and settings as given, in place of whatever
// was there, as a device node comes when an adapter is plugged in; throws when it cannot.
void plug_in(const std::string &path, int modem, tcflag_t cflag = 0);

// The lock file that kelvane takes, in dir, for a device by its number, or for a file such as the fake
// device by its inode; empty when the file is not there.
std::string lock_file(const char *dir, const std::string &file);

#endif
