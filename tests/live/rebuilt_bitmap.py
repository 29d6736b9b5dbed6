#!/usr/bin/env python3
"""Writes a copy of an 8-bit BMP with its palette's colours inverted: the
dial face of the rebuilt module the live page's tests load, so that a
reload shows on the panel.   rebuilt_bitmap.py IN.bmp OUT.bmp"""
import struct
import sys

data = bytearray(open(sys.argv[1], "rb").read())
pixels_at = struct.unpack_from("<I", data, 10)[0]
header_size = struct.unpack_from("<I", data, 14)[0]
bits = struct.unpack_from("<H", data, 28)[0]
if bits != 8:
    sys.exit(f"{sys.argv[1]}: {bits} bits a pixel, not 8")
for at in range(14 + header_size, pixels_at, 4):  # B, G, R, reserved
    for i in range(3):
        data[at + i] = 255 - data[at + i]
open(sys.argv[2], "wb").write(data)
