"""Writes a PNG of an X window (the root window by default): xshot.py PATH [WINDOW].
With --pixel X Y WINDOW instead, prints that pixel of the window as #rrggbb."""
import struct
import sys
import zlib

from Xlib import X, display


def png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


d = display.Display()
if sys.argv[1] == "--pixel":
    x, y, wid = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    px = d.create_resource_object("window", wid).get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
    print(f"#{px[2]:02x}{px[1]:02x}{px[0]:02x}")
    sys.exit(0)
win = d.create_resource_object("window", int(sys.argv[2])) if len(sys.argv) > 2 else d.screen().root
geo = win.get_geometry()
image = win.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF)
data = image.data
stride = geo.width * 4  # 24-bit depth comes as 32-bit BGRX pixels
rows = []
for y in range(geo.height):
    line = data[y * stride:(y + 1) * stride]
    rgb = bytearray(geo.width * 3)
    rgb[0::3] = line[2::4]
    rgb[1::3] = line[1::4]
    rgb[2::3] = line[0::4]
    rows.append(bytes(rgb))
png(sys.argv[1], geo.width, geo.height, rows)
