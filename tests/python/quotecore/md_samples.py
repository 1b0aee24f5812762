# Byte-form builders shared by the market-data base tests.
import ctypes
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


def capsule_address(capsule):
    """(name, pointer) of a capsule: a named entry's signature text and address, or a method table."""
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    name = get_name(capsule)
    return name, get_ptr(capsule, name)


def entry(module, name):
    """Signature text and address of a module's named native entry."""
    return capsule_address(module.__native_exports__[name])
