"""Takes an electron image and saves it as a PNG.

    python3 take_image.py [--address 127.0.0.1:50051] [--token-file F] [--out image.png]
"""

from __future__ import annotations

import argparse
import pathlib
import struct
import zlib

import korvel


def write_png(path: pathlib.Path, image) -> None:
    """Writes an 8-bit grey image as PNG, with zlib from the standard library."""
    height, width = image.shape

    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    # Each row starts with filter type 0 (none).
    rows = b"".join(b"\x00" + image[y].tobytes() for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # 8-bit greyscale
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 6)) +
                     chunk(b"IEND", b""))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051")
    parser.add_argument("--token-file", type=pathlib.Path)
    parser.add_argument("--tls-cert", help="the server's certificate (PEM) to trust: TLS toward a server with its own")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("image.png"))
    parser.add_argument("--width", type=int, default=512)
    parser.add_argument("--height", type=int, default=384)
    args = parser.parse_args()
    token = args.token_file.read_text().strip() if args.token_file else None

    with korvel.connect(args.address, token=token, tls=args.tls_cert) as scope:
        image = scope.grab_image(beam="electron", width=args.width, height=args.height)
    write_png(args.out, image)
    print(f"{args.out}: {image.width} x {image.height}, {image.pixel_size * 1e9:.2f} nm per pixel")


if __name__ == "__main__":
    main()
