#!/usr/bin/env python3
"""Writes the emulator benchmark corpora into a folder: terminal output of the kinds the usual
terminal benchmarks use. Usage: gen_corpus.py OUT_DIR [--mb N] [--rows R] [--cols C]"""
import argparse, os, random

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("--mb", type=int, default=64)
ap.add_argument("--rows", type=int, default=50)
ap.add_argument("--cols", type=int, default=160)
args = ap.parse_args()
os.makedirs(args.out, exist_ok=True)
rng = random.Random(1234)
target = args.mb * 1024 * 1024
rows, cols = args.rows, args.cols
PRINTABLE = bytes(range(0x20, 0x7F))
TO_PRINTABLE = bytes(PRINTABLE[b % len(PRINTABLE)] for b in range(256))


def ascii_block(n):
    return rng.randbytes(n).translate(TO_PRINTABLE)


def write(name, make_piece, prefix=b""):
    path = os.path.join(args.out, name)
    with open(path, "wb") as f:
        f.write(prefix)
        size = len(prefix)
        while size < target:
            piece = make_piece()
            f.write(piece)
            size += len(piece)
    print(f"{path}: {os.path.getsize(path)} bytes")


def dense_ascii():
    # Lines of varying length, each ended by CR LF: the screen scrolls on every line.
    text = ascii_block(cols * 64)
    out, pos = [], 0
    for _ in range(64):
        n = rng.randint(cols // 2, cols - 1)
        out.append(text[pos:pos + n] + b"\r\n")
        pos += n
    return b"".join(out)


def scrolling_filled():
    # Every line fills the row completely before the next one starts.
    text = ascii_block(cols * 64)
    return b"".join(text[i * cols:(i + 1) * cols] + b"\r\n" for i in range(64))


def alt_random():
    text = ascii_block(4096)
    out = []
    for _ in range(64):
        r, c, n = rng.randint(1, rows), rng.randint(1, cols), rng.randint(1, 40)
        p = rng.randint(0, 4096 - n)
        out.append(b"\x1b[%d;%dH" % (r, c) + text[p:p + n])
    return b"".join(out)


def sgr():
    k = rng.randint(0, 4)
    if k == 0:
        return b"\x1b[38;5;%dm" % rng.randint(0, 255)
    if k == 1:
        return b"\x1b[38;2;%d;%d;%d;48;2;%d;%d;%dm" % tuple(rng.randint(0, 255) for _ in range(6))
    if k == 2:
        return b"\x1b[%d;%dm" % (rng.randint(30, 37), rng.randint(40, 47))
    if k == 3:
        return b"\x1b[1;4;%dm" % rng.randint(90, 97)
    return b"\x1b[0m"


def alt_random_sgr():
    text = ascii_block(4096)
    out = []
    for _ in range(64):
        r, c, n = rng.randint(1, rows), rng.randint(1, cols), rng.randint(1, 40)
        p = rng.randint(0, 4096 - n)
        out.append(b"\x1b[%d;%dH" % (r, c) + sgr() + text[p:p + n])
    return b"".join(out)


RANGES = [(0x00A1, 0x017F), (0x0391, 0x03C9), (0x0410, 0x044F), (0x4E00, 0x9FFF), (0xAC00, 0xD7A3),
          (0x1F600, 0x1F64F), (0x2500, 0x257F), (0x0300, 0x036F), (0x0041, 0x007A)]


def unicode():
    out = []
    for _ in range(32):
        line = []
        for _ in range(rng.randint(10, cols // 2)):
            lo, hi = rng.choice(RANGES)
            line.append(chr(rng.randint(lo, hi)))
        out.append("".join(line).encode() + b"\r\n")
    return b"".join(out)


write("dense_ascii.vt", dense_ascii)
write("scrolling_filled.vt", scrolling_filled)
write("alt_random.vt", alt_random, b"\x1b[?1049h")
write("alt_random_sgr.vt", alt_random_sgr, b"\x1b[?1049h")
write("unicode.vt", unicode)
