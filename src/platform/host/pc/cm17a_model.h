// A model of the CM17A transmitter: from the changes of DTR and RTS it decodes the frames it would
// send, the resets, and every break of the protocol's timing or framing.
#ifndef KELVANE_HOST_CM17A_MODEL_H
#define KELVANE_HOST_CM17A_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

struct cm17a_timing {
    uint64_t min_state_ns;  // shortest bit state, and shortest standby between bits, it takes
    uint64_t powerup_ns;    // standby it needs after power-up before it takes the first bit
};

// The transmitter's own limits: 0.5 ms for a bit state or a standby, and two seconds of standby after
// power-up, less the few milliseconds by which a late tick may shorten the program's wait.
extern const cm17a_timing cm17a_strict;

struct cm17a_event {
    enum kind_t { FRAME, RESET, VIOLATION } kind;
    uint64_t ns;            // FRAME: the end of its last bit; RESET: the power-up; VIOLATION: when seen
    uint16_t word;          // FRAME: the command word between header and footer
    uint64_t off_ns;        // RESET: how long both lines were down
    std::string what;       // VIOLATION: what was wrong, in words
};

class cm17a_model {
public:
    // The lines as they stand at time 0; a transmitter found powered counts as powered up long ago.
    explicit cm17a_model(const cm17a_timing &timing = cm17a_strict, bool dtr = false, bool rts = false);

    // The lines after a change at time ns (never earlier than the change before).
    void lines(uint64_t ns, bool dtr, bool rts);
    // The end of the recording at ns: a frame cut short is a violation.
    void finish(uint64_t ns);
    // What happened since the last call, oldest first.
    std::vector<cm17a_event> take_events();

private:
    enum state_t { OFF, POWERUP, STANDBY, BIT };

    void violation(uint64_t ns, const std::string &what);
    void power_off(uint64_t ns);
    void start_bit(uint64_t standby_ns, bool straight);
    void end_bit(uint64_t ns, uint64_t held);

    cm17a_timing timing_;
    bool dtr_, rts_;
    state_t state_;         // STANDBY: ready for a bit, none in progress
    uint64_t since_;        // when the lines took their present state
    uint64_t standby_ns_;   // BIT: the standby before it, checked once the bit is complete
    bool straight_;         // BIT: entered straight from the other bit state, without a standby
    uint64_t shift_;        // the bits of the frame being received, the newest in bit 0
    int nbits_;
    bool bit_;              // the value of the bit being received
    bool early_;            // a bit came before the power-up standby; reported once per power cycle
    std::vector<cm17a_event> events_;
};

// "A1 ON", "P16 OFF", "A DIM", "C BRIGHT"; "unknown" for a word that none of them can give.
std::string x10_meaning(uint16_t word);

// One line for an event, without the port: "0x6000 A1 ON", "reset, power off 1.000 s",
// "violation: bit state of 0.312 ms, shorter than 0.5 ms".
std::string describe(const cm17a_event &e);

#endif
