#!/usr/bin/env python3
"""Helpers for the real-client checks: the test site, Python's own client,
and a PNG reader for the browser's screenshots (zlib only, no imaging library).

  client_check.py site DIR               writes the test site into DIR
  client_check.py fetch PATH FILE        GET PATH with http.client, body to FILE
  client_check.py pixel PNG X Y          prints "R G B" of one pixel
  client_check.py near PNG X Y R G B     fails unless that pixel is within 3 of R G B
  client_check.py size PNG               prints "WIDTH HEIGHT"
"""

import http.client
import struct
import sys
import zlib
from pathlib import Path

PORT = 6666

# The styled element and the picture, where the screenshot samples them.
BOX_COLOUR = (255, 0, 128)
BOX_AT = (100, 50)
PICTURE_COLOUR = (0, 160, 64)
PICTURE_SIZE = (40, 30)
PICTURE_AT = (320, 15)

PAGE = """<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>quarrow clients</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js"></script>
</head>
<body>
<div id="box">styled box</div>
<img id="pic" src="/pic.png" alt="picture">
<p id="report">not loaded</p>
<script>
window.addEventListener("load", () => {
  const pic = document.getElementById("pic");
  const box = getComputedStyle(document.getElementById("box"));
  document.getElementById("report").textContent =
      "image " + (pic.complete ? pic.naturalWidth + "x" + pic.naturalHeight : "missing") +
      "; box " + box.backgroundColor + "; script " + (window.quarrowScript || "blocked") +
      "; type " + document.contentType;
});
</script>
</body>
</html>
"""

STYLE = """body { margin: 0; background: rgb(255, 255, 255); }
#box { position: absolute; left: 0; top: 0; width: 200px; height: 100px;
       background-color: rgb(%d, %d, %d); color: rgb(255, 255, 255); }
#pic { position: absolute; left: 300px; top: 0; }
#report { position: absolute; left: 0; top: 200px; }
""" % BOX_COLOUR

SCRIPT = 'window.quarrowScript = "ran";\n'

# Text that does not look like HTML: a browser that sniffs shows it as text.
PLAIN = "plain words, <b>not</b> a page\n"


def png_rgb(width, height, colour):
    """A PNG of one colour: 8-bit RGB, no interlace."""
    row = b"\x00" + bytes(colour) * width

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def write_site(root):
    root = Path(root)
    (root / "files").mkdir(parents=True, exist_ok=True)
    (root / "index.html").write_text(PAGE)
    (root / "style.css").write_text(STYLE)
    (root / "app.js").write_text(SCRIPT)
    (root / "plain.html").write_text(PLAIN)
    (root / "pic.png").write_bytes(png_rgb(*PICTURE_SIZE, PICTURE_COLOUR))
    # Every byte value, CR and LF and NUL among them, then bytes with no pattern,
    # long enough to take many segments on the way.
    noise = bytes((i * 7919 + (i >> 8) * 31) % 256 for i in range(200_000))
    (root / "files" / "data.bin").write_bytes(bytes(range(256)) * 16 + noise)


def fetch(path, out):
    """GET with http.client; the answer must be HTTP/1.0 with only the Server header."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    connection.close()
    headers = response.getheaders()
    if response.status != 200 or response.version != 10:
        sys.exit(f"{path}: HTTP/{response.version / 10} {response.status} {response.reason}")
    if headers != [("Server", "Quarrow 0.1")]:
        sys.exit(f"{path}: unexpected headers {headers}")
    Path(out).write_bytes(body)


def read_png(path):
    """Decodes an 8-bit RGB or RGBA, non-interlaced PNG into rows of pixels."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    at, idat = 8, b""
    width = height = channels = None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour_type not in (2, 6) or interlace:
                raise ValueError(f"{path}: unsupported PNG (depth {depth}, type {colour_type})")
            channels = 3 if colour_type == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + guess) & 0xFF
            elif kind != 0:
                raise ValueError(f"{path}: bad filter {kind}")
        rows.append(line)
        previous = line
    return width, height, channels, rows


def main(argv):
    if len(argv) == 3 and argv[1] == "site":
        write_site(argv[2])
    elif len(argv) == 4 and argv[1] == "fetch":
        fetch(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "pixel":
        _, _, channels, rows = read_png(argv[2])
        x, y = int(argv[3]), int(argv[4])
        print(*rows[y][x * channels:x * channels + 3])
    elif len(argv) == 8 and argv[1] == "near":
        _, _, channels, rows = read_png(argv[2])
        x, y = int(argv[3]), int(argv[4])
        pixel = rows[y][x * channels:x * channels + 3]
        sys.exit(0 if all(abs(p - int(c)) <= 3 for p, c in zip(pixel, argv[5:8])) else 1)
    elif len(argv) == 3 and argv[1] == "size":
        width, height, _, _ = read_png(argv[2])
        print(width, height)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
