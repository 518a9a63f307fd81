#!/usr/bin/env python3
"""Writes an old-format archive (text table, then the entries' streams) whose
LZH streams come from zlib's raw deflate, not from our own encoder.

Usage: old_archive.py OUTPUT < entries.json

The input is a JSON list of entries, in archive order:
  {"type": "F", "name": "a.txt", "mode": "644", "date": 1000000000, "data": "text"}
  {"type": "D", "name": "sub", "mode": "755", "date": 1000000000}
"data" is read as Latin-1 (one byte per character). A file entry with data
gets an LZH stream and its checksum (reflected 0xEDB88320, register starting
at 0, no final inversion); an empty one has no stream and checksum 0.

An LZH stream is the 8-byte stream header (length, 0x12, 0x1F, 0x9D, level),
then a 2-bit prefix count of 0 followed by zlib's raw deflate bits with a
16 KiB window, and one closing zero byte. zlib must not emit a stored block
there (the LZH decoder has none), so the data must compress.
"""
import json
import struct
import sys
import zlib


def lzh_stream(data: bytes) -> bytes:
    z = zlib.compressobj(9, zlib.DEFLATED, -14)
    raw = z.compress(data) + z.flush()
    # The deflate bits start two bits in, behind the prefix count 0.
    bits = 0
    count = 2
    body = bytearray()
    for byte in raw:
        bits |= byte << count
        count += 8
        while count >= 8:
            body.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        body.append(bits & 0xFF)
    header = struct.pack("<I", len(data)) + bytes([0x12, 0x1F, 0x9D, 9])
    return header + bytes(body) + b"\x00"


def legacy_crc(data: bytes) -> int:
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def main() -> int:
    if len(sys.argv) != 2:
        sys.stderr.write("usage: old_archive.py OUTPUT < entries.json\n")
        return 2
    entries = json.load(sys.stdin)
    table = ["# old archive written from zlib streams"]
    streams = bytearray()
    for e in entries:
        kind = e.get("type", "F")
        mode = e.get("mode", "644" if kind == "F" else "755")
        date = int(e.get("date", 1000000000))
        if kind == "D":
            table.append(f"D {e['name']} {mode} 0 0 {date}")
            continue
        data = e.get("data", "").encode("latin-1")
        if not data:
            table.append(f"F {e['name']} {mode} 0 0 {date} 0")
            continue
        stream = lzh_stream(data)
        table.append(f"F {e['name']} {mode} {len(data)} {len(stream)} {date} {legacy_crc(data)}")
        streams += stream
    with open(sys.argv[1], "wb") as out:
        out.write(("\n".join(table) + "\n#\n").encode("latin-1") + bytes(streams))
    return 0


if __name__ == "__main__":
    sys.exit(main())
