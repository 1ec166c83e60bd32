"""The NaNs a written double must not tell apart: an invalid operation sets the sign bit on
x86_64 and leaves it clear on aarch64; payloads and signalling NaNs besides."""

import struct

# The canonical quiet NaN's eight little-endian bytes: what every written NaN becomes.
CANONICAL_NAN = struct.pack("<Q", 0x7FF8000000000000)

NAN_PATTERNS = {
    "sign clear": 0x7FF8000000000000,
    "sign set": 0xFFF8000000000000,
    "payload": 0x7FF8000000000BAD,
    "sign set and payload": 0xFFF80000000000AB,
    "signalling": 0x7FF0000000000001,
}


def from_bits(pattern):
    """The float whose IEEE-754 bits are `pattern`."""
    return struct.unpack("<d", struct.pack("<Q", pattern))[0]
