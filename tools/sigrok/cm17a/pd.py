##
## This file is part of kelvane.
##
## This program is free software: you can redistribute it and/or modify it under the terms of the
## GNU General Public License as published by the Free Software Foundation, either version 3 of the
## License, or (at your option) any later version.
##

# The CM17A protocol on DTR and RTS: the transmitter's state machine, with the limits and the words of
# kelvane's transmitter model, so that both report a recording alike.

import sigrokdecode as srd

MIN_STATE_NS = 500000       # shortest bit state, and shortest standby between bits, it takes
POWERUP_NS = 1990000000     # standby it needs after power-up before the first bit

# The frame and the X10 codes as kelvane's command table (src/x10.h) writes them; a test holds every
# word's meaning here to the table's. House codes by house letter A to P, unit codes by unit 1 to 16.
FRAME_BITS = 40
FRAME_HEADER = 0xD5AA
FRAME_FOOTER = 0xAD
HOUSE_CODES = (0x6000, 0x7000, 0x4000, 0x5000, 0x8000, 0x9000, 0xA000, 0xB000,
               0xE000, 0xF000, 0xC000, 0xD000, 0x0000, 0x1000, 0x2000, 0x3000)
HOUSE_BITS = 0xF000
UNIT_CODES = (0x0000, 0x0010, 0x0008, 0x0018, 0x0040, 0x0050, 0x0048, 0x0058,
              0x0400, 0x0410, 0x0408, 0x0418, 0x0440, 0x0450, 0x0448, 0x0458)
UNIT_BITS = 0x0458
# The commands: the text, the function part, whether the unit code belongs in the word.
COMMANDS = (
    ('ON', 0x0000, True),
    ('OFF', 0x0020, True),
    ('DIM', 0x0098, False),
    ('BRIGHT', 0x0088, False),
)

OFF, POWERUP, STANDBY, BIT = range(4)

class Ann:
    RESET, BIT, HEADER, WORD, FOOTER, COMMAND, VIOLATION = range(7)

class SamplerateError(Exception):
    pass

def x10_meaning(word):
    '''"A1 ON", "P16 OFF", "A DIM", "C BRIGHT": the first command whose function part the word holds,
    with a unit code where the command has one and with no other bit; "unknown" where none does.'''
    house = chr(ord('A') + HOUSE_CODES.index(word & HOUSE_BITS))
    low = word & ~HOUSE_BITS
    for text, function, withunit in COMMANDS:
        if (low & ~(UNIT_BITS if withunit else 0)) != function:
            continue
        if not withunit:
            return '%s %s' % (house, text)
        return '%s%d %s' % (house, UNIT_CODES.index(low & UNIT_BITS) + 1, text)
    return 'unknown'

def ms(ns):
    return '%.3f ms' % (ns / 1e6)

class Decoder(srd.Decoder):
    api_version = 3
    id = 'cm17a'
    name = 'CM17A'
    longname = 'X10 CM17A transmitter'
    desc = 'X10 commands to a CM17A radio transmitter on a serial port\'s DTR and RTS.'
    license = 'gplv3+'
    inputs = ['logic']
    outputs = []
    tags = ['Embedded/industrial', 'Wireless/RF']
    channels = (
        {'id': 'dtr', 'name': 'DTR', 'desc': 'Data terminal ready: dropped for a 1'},
        {'id': 'rts', 'name': 'RTS', 'desc': 'Request to send: dropped for a 0'},
    )
    annotations = (
        ('reset', 'Reset'),
        ('bit', 'Bit'),
        ('header', 'Header'),
        ('word', 'Command word'),
        ('footer', 'Footer'),
        ('command', 'Command'),
        ('violation', 'Violation'),
    )
    annotation_rows = (
        ('bits', 'Bits', (Ann.BIT,)),
        ('fields', 'Fields', (Ann.HEADER, Ann.WORD, Ann.FOOTER)),
        ('commands', 'Commands', (Ann.RESET, Ann.COMMAND)),
        ('violations', 'Violations', (Ann.VIOLATION,)),
    )

    def __init__(self):
        self.reset()

    def reset(self):
        self.samplerate = None

    def metadata(self, key, value):
        if key == srd.SRD_CONF_SAMPLERATE:
            self.samplerate = value

    def start(self):
        self.out_ann = self.register(srd.OUTPUT_ANN)

    def ns(self, samples):
        return samples * 1000000000 // self.samplerate

    def violation(self, ss, what):
        self.put(ss, self.samplenum, self.out_ann,
                 [Ann.VIOLATION, ['violation: ' + what, what, 'Violation', 'V']])

    def decode(self):
        if not self.samplerate:
            raise SamplerateError('Cannot decode without samplerate.')
        self.dtr, self.rts = self.wait()
        # A transmitter found powered counts as powered up long ago.
        self.state = STANDBY if self.dtr or self.rts else OFF
        self.since = self.samplenum     # when the lines took their present state
        self.bits = []                  # the frame's bits so far: (start, end, value)
        try:
            while True:
                dtr, rts = self.wait([{0: 'e'}, {1: 'e'}])
                self.lines(dtr, rts)
        except Exception:
            # libsigrokdecode ends the wait at the end of the samples with an exception.
            if self.bits:
                self.violation(self.bits[0][0], 'frame cut short after %d bits' % len(self.bits))
            raise

    def lines(self, dtr, rts):
        now = self.samplenum
        from_standby = self.dtr and self.rts
        self.dtr, self.rts = dtr, rts
        if not dtr and not rts:
            self.power_off()
            return
        held = self.ns(now - self.since)
        since, self.since = self.since, now
        if self.state == OFF:
            text = 'reset, power off %.3f s' % (held / 1e9)
            self.put(since, now, self.out_ann, [Ann.RESET, [text, 'Reset', 'R']])
            self.state = POWERUP
            self.early = False
        elif self.state == POWERUP:
            # The one-line state on the way up is no bit; a line dropped from standby is one only
            # once the standby has lasted long enough.
            if not from_standby:
                return
            if held >= POWERUP_NS:
                self.start_bit(since, held, False)
                return
            if not self.early:
                self.violation(since, 'bit after a standby of %.3f s, before the %.3f s it needs '
                               'after power-up' % (held / 1e9, POWERUP_NS / 1e9))
            self.early = True
        elif self.state == STANDBY:
            if from_standby:
                self.start_bit(since, held, False)
        elif self.state == BIT:
            if dtr and rts:
                self.end_bit(since, held)
                self.state = STANDBY
                return
            self.violation(since, 'bit state changed straight into the other, without a standby')
            self.end_bit(since, held)
            self.start_bit(now, 0, True)

    # The one-line state on the way into power-off is no bit: it never came back to standby.
    def power_off(self):
        if self.bits:
            self.violation(self.bits[0][0], 'frame cut short by power-off after %d bits' % len(self.bits))
        self.state = OFF
        self.since = self.samplenum
        self.bits = []

    def start_bit(self, standby_start, standby_ns, straight):
        self.state = BIT
        self.bit = 0 if self.dtr else 1
        self.standby = (standby_start, standby_ns, straight)

    # The bit is complete: its state began at start and lasted held ns. Short states are reported,
    # and the bit still counts.
    def end_bit(self, start, held):
        now = self.samplenum
        standby_start, standby_ns, straight = self.standby
        if not straight and standby_ns < MIN_STATE_NS:
            self.violation(standby_start, 'standby of %s, shorter than %g ms' % (ms(standby_ns), MIN_STATE_NS / 1e6))
        if held < MIN_STATE_NS:
            self.violation(start, 'bit state of %s, shorter than %g ms' % (ms(held), MIN_STATE_NS / 1e6))
        self.put(start, now, self.out_ann, [Ann.BIT, ['%d' % self.bit]])
        self.bits.append((start, now, self.bit))
        if len(self.bits) == FRAME_BITS:
            self.frame()

    def field(self, first, last):
        value = 0
        for bit in self.bits[first:last]:
            value = value << 1 | bit[2]
        return self.bits[first][0], self.bits[last - 1][1], value

    def frame(self):
        hs, he, header = self.field(0, 16)
        ws, we, word = self.field(16, 32)
        fs, fe, footer = self.field(32, 40)
        self.bits = []
        good_header, good_footer = header == FRAME_HEADER, footer == FRAME_FOOTER
        self.put(hs, he, self.out_ann, [Ann.HEADER, ['Header 0x%04X' % header if good_header else
                                                    'Wrong header 0x%04X' % header, 'H']])
        self.put(ws, we, self.out_ann, [Ann.WORD, ['Word 0x%04X' % word, '0x%04X' % word, 'W']])
        self.put(fs, fe, self.out_ann, [Ann.FOOTER, ['Footer 0x%02X' % footer if good_footer else
                                                    'Wrong footer 0x%02X' % footer, 'F']])
        if good_header and good_footer:
            meaning = x10_meaning(word)
            self.put(hs, fe, self.out_ann, [Ann.COMMAND, ['0x%04X %s' % (word, meaning), meaning]])
            return
        if not good_header and not good_footer:
            wrong = 'header and footer'
        elif not good_header:
            wrong = 'header'
        else:
            wrong = 'footer'
        self.violation(hs, 'frame 0x%04X 0x%04X 0x%02X with a wrong %s' % (header, word, footer, wrong))
