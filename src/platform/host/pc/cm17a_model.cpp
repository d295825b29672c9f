// The CM17A transmitter model: a state machine over the changes of DTR and RTS that decodes bits into
// 40-bit frames and reports resets and every break of the protocol's timing and framing.
#include <stdarg.h>
#include <stdio.h>

#include "platform/host/pc/cm17a_model.h"
#include "x10.h"

const cm17a_timing cm17a_strict = { 500000, 1990000000 };

namespace {

__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...)
{
    char text[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

}

cm17a_model::cm17a_model(const cm17a_timing &timing, bool dtr, bool rts)
    : timing_(timing), dtr_(dtr), rts_(rts), state_(dtr || rts ? STANDBY : OFF), since_(0),
      standby_ns_(0), straight_(false), shift_(0), nbits_(0), bit_(false), early_(false)
{
}

void cm17a_model::lines(uint64_t ns, bool dtr, bool rts)
{
    if (dtr == dtr_ && rts == rts_)
        return;
    bool from_standby = dtr_ && rts_;
    dtr_ = dtr;
    rts_ = rts;
    if (!dtr && !rts) {
        power_off(ns);
        return;
    }
    uint64_t held = ns - since_;        // how long the lines stood as they were
    since_ = ns;
    switch (state_) {
    case OFF:
        events_.push_back({ cm17a_event::RESET, ns, 0, held, "" });
        state_ = POWERUP;
        early_ = false;
        break;
    case POWERUP:
        // The one-line state on the way up is no bit; a line dropped from standby is one only once
        // the standby has lasted long enough.
        if (!from_standby)
            break;
        if (held >= timing_.powerup_ns) {
            start_bit(held, false);
            break;
        }
        if (!early_)
            violation(ns, format("bit after a standby of %.3f s, before the %.3f s it needs after power-up",
                                 held / 1e9, timing_.powerup_ns / 1e9));
        early_ = true;
        break;
    case STANDBY:
        if (from_standby)
            start_bit(held, false);
        break;
    case BIT:
        if (dtr && rts) {
            end_bit(ns, held);
            state_ = STANDBY;
            break;
        }
        violation(ns, "bit state changed straight into the other, without a standby");
        end_bit(ns, held);
        start_bit(0, true);
        break;
    }
}

void cm17a_model::finish(uint64_t ns)
{
    if (nbits_ > 0)
        violation(ns, format("frame cut short after %d bits", nbits_));
}

std::vector<cm17a_event> cm17a_model::take_events()
{
    std::vector<cm17a_event> taken;
    taken.swap(events_);
    return taken;
}

void cm17a_model::violation(uint64_t ns, const std::string &what)
{
    events_.push_back({ cm17a_event::VIOLATION, ns, 0, 0, what });
}

// The one-line state on the way into power-off is no bit: it never came back to standby.
void cm17a_model::power_off(uint64_t ns)
{
    if (nbits_ > 0)
        violation(ns, format("frame cut short by power-off after %d bits", nbits_));
    state_ = OFF;
    since_ = ns;
    shift_ = 0;
    nbits_ = 0;
}

void cm17a_model::start_bit(uint64_t standby_ns, bool straight)
{
    state_ = BIT;
    bit_ = !dtr_;
    standby_ns_ = standby_ns;
    straight_ = straight;
}

// The bit is complete: its state lasted held ns. Short states are reported, and the bit still counts.
void cm17a_model::end_bit(uint64_t ns, uint64_t held)
{
    if (!straight_ && standby_ns_ < timing_.min_state_ns)
        violation(ns, format("standby of %.3f ms, shorter than %g ms", standby_ns_ / 1e6, timing_.min_state_ns / 1e6));
    if (held < timing_.min_state_ns)
        violation(ns, format("bit state of %.3f ms, shorter than %g ms", held / 1e6, timing_.min_state_ns / 1e6));
    shift_ = shift_ << 1 | (bit_ ? 1 : 0);
    if (++nbits_ < FRAME_BITS)
        return;

    uint16_t header = (uint16_t)(shift_ >> 24), word = (uint16_t)(shift_ >> 8);
    uint8_t footer = (uint8_t)shift_;
    shift_ = 0;
    nbits_ = 0;
    if (header == FRAME_HEADER && footer == FRAME_FOOTER) {
        events_.push_back({ cm17a_event::FRAME, ns, word, 0, "" });
        return;
    }
    const char *wrong = header != FRAME_HEADER ? (footer != FRAME_FOOTER ? "header and footer" : "header") : "footer";
    violation(ns, format("frame 0x%04X 0x%04X 0x%02X with a wrong %s", header, word, footer, wrong));
}

std::string x10_meaning(uint16_t word)
{
    X10WORD w;
    if (!DecodeWord(word, &w))
        return "unknown";
    if (w.unit < 0)
        return format("%c %s", 'A' + w.house, Commands[w.command].text);
    return format("%c%d %s", 'A' + w.house, w.unit + 1, Commands[w.command].text);
}

std::string describe(const cm17a_event &e)
{
    switch (e.kind) {
    case cm17a_event::FRAME:
        return format("0x%04X %s", e.word, x10_meaning(e.word).c_str());
    case cm17a_event::RESET:
        return format("reset, power off %.3f s", e.off_ns / 1e9);
    case cm17a_event::VIOLATION:
        break;
    }
    return "violation: " + e.what;
}
