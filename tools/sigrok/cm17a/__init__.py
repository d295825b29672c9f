##
## This file is part of kelvane.
##
## This program is free software: you can redistribute it and/or modify it under the terms of the
## GNU General Public License as published by the Free Software Foundation, either version 3 of the
## License, or (at your option) any later version.
##

'''
The X10 CM17A transmitter takes its power and its data from the DTR and RTS lines of a serial port:
both lines down power it off; from standby (both up) one line dropped and raised again is one bit
(DTR dropped: 1, RTS dropped: 0). Forty bits, most significant first, make a frame: the header
0xD5AA, the 16-bit X10 command word, the footer 0xAD.

This decoder shows the resets, the bits, each frame's header, word and footer, the command word's
meaning ("A1 ON") and every break of the transmitter's timing: a bit state or a standby shorter than
0.5 ms, bits before the 2 s of standby it needs after power-up, a frame cut short.
'''

from .pd import Decoder
