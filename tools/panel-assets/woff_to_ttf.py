#!/usr/bin/env python3
"""Unpacks a WOFF 1.0 font into the TrueType file it was made from.

The IBM Plex packages on npm carry the typeface as web fonts only. WOFF 1.0 is
a lossless wrapper: every sfnt table is stored as is or zlib-compressed, so
undoing it yields the original table data byte for byte. Only the table
directory is rebuilt (offsets, padding, search fields), as the sfnt format
prescribes.

Usage: woff_to_ttf.py IN.woff OUT.ttf
"""
import struct
import sys
import zlib


def woff_to_sfnt(data: bytes) -> bytes:
    signature, flavor, length, num_tables = struct.unpack_from(">4sIIH", data, 0)
    if signature != b"wOFF":
        raise ValueError("not a WOFF 1.0 file")
    if length != len(data):
        raise ValueError("WOFF length field does not match the file")
    tables = []
    for i in range(num_tables):
        tag, offset, comp_len, orig_len, checksum = struct.unpack_from(">4sIIII", data, 44 + 20 * i)
        raw = data[offset:offset + comp_len]
        body = zlib.decompress(raw) if comp_len < orig_len else raw
        if len(body) != orig_len:
            raise ValueError(f"table {tag!r}: {len(body)} bytes, expected {orig_len}")
        tables.append((tag, checksum, body))
    tables.sort(key=lambda t: t[0])

    entry_selector = max(n for n in range(16) if (1 << n) <= num_tables)
    search_range = (1 << entry_selector) * 16
    range_shift = num_tables * 16 - search_range
    out = bytearray(struct.pack(">IHHHH", flavor, num_tables, search_range, entry_selector, range_shift))
    offset = 12 + 16 * num_tables
    directory = bytearray()
    payload = bytearray()
    for tag, checksum, body in tables:
        directory += struct.pack(">4sIII", tag, checksum, offset + len(payload), len(body))
        payload += body
        payload += b"\0" * (-len(body) % 4)
    return bytes(out + directory + payload)


def main() -> int:
    if sys.argv[1:] == ["--help"]:
        print(__doc__)
        return 0
    unknown = [a for a in sys.argv[1:] if a.startswith("-")]
    if unknown:
        print("woff_to_ttf.py: unknown option " + unknown[0], file=sys.stderr)
    if unknown or len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        sfnt = woff_to_sfnt(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(sfnt)
    return 0


if __name__ == "__main__":
    sys.exit(main())
