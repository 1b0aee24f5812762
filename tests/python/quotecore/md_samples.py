# Byte-form builders shared by the market-data base tests.
import struct

TS = 1704159000.25  # 2024-01-02 09:30:00.25 in UTC+8


def header_bytes(dtype, ticker=b"T", timestamp=TS, session=bytes(48)):
    """The fixed part of a byte form: type, time, session block, ticker and its NUL."""
    return struct.pack("<bd", dtype, timestamp) + session + struct.pack("<I", len(ticker)) + ticker + b"\0"


def book_bytes(capacity, size, side, levels):
    out = b"\x01" + struct.pack("<QQBB", capacity, size, side & 0xFF, 1)
    for price, volume, n in levels:
        out += struct.pack("<ddQ", price, volume, n)
    return out
