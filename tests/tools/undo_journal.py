#!/usr/bin/env python3
"""Writes an undo journal as the archive tool lays it out, for tests that plant journals.

Usage: undo_journal.py FOR OFFSET TAIL OUT [--damage-tail]
FOR is the file whose device and inode the journal names, OFFSET where the old end goes back,
TAIL a file holding the old end; the journal goes to OUT (made with mode 0600). With --damage-tail
one byte of the old end is changed after its checksum was taken.

Layout (little-endian): "ZUNUNDO1"; u64 offset; u64 old length (offset + length of the old end);
u64 device; u64 inode; u32 checksum of the old end; u32 0; u32 checksum of the 48 bytes before it;
12 bytes 0; the old end. The checksums are the CRC-32 register run from 0 without the final
inversion (zlib's CRC-32 started from 0xFFFFFFFF, inverted)."""
import os
import struct
import sys
import zlib


def checksum(data):
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


target, offset, tail_path, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(tail_path, "rb") as f:
    tail = bytearray(f.read())
st = os.stat(target)
head = b"ZUNUNDO1" + struct.pack("<QQQQII", offset, offset + len(tail), st.st_dev, st.st_ino,
                                 checksum(bytes(tail)), 0)
head += struct.pack("<I", checksum(head)) + bytes(12)
if "--damage-tail" in sys.argv[5:] and tail:
    tail[len(tail) // 2] ^= 0x20
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.fchmod(fd, 0o600)
os.write(fd, head + bytes(tail))
os.close(fd)
