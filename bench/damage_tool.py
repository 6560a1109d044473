#!/usr/bin/env python3
"""Helpers of bench/damage_bench.sh: the tree's manifest, counting restored files, and the damage patterns.

  damage_tool.py manifest TREE OUT            one line per regular file: size, SHA-256, path (TREE's name first)
  damage_tool.py count MANIFEST DEST          "exact wrong missing": files under DEST equal to the manifest's,
                                              present but different, absent
  damage_tool.py index FILE                   "offset length size" of a QARC container's index block
  damage_tool.py files DIR                    the stored files of an archive directory, in stream order
  damage_tool.py damage DIR PATTERN SEED [INDEX_AT]
                                              applies PATTERN to the archive files in DIR, in place

An archive directory holds one archive's files and nothing else. Its files form one stream in this order: the
primary file (the single container, the split set's index container, the .tar.zst or its first piece), the
numbered data blocks or pieces by number, then the rest (recovery files) by name. Patterns:

  rotN        N distinct bytes of the stream XORed with a non-zero value
  sectP       4 KiB sectors (aligned within their file) zeroed until they total P % of the stream
  burstP      random bytes over P % of the stream at a random place
  head64k     the primary file's first 64 KiB zeroed
  tail64k     the primary file's last 64 KiB zeroed
  index4k     4 KiB of random bytes centred on the middle of the primary file's index block (a QARC container),
              or centred at the fraction INDEX_AT of the primary file (anything else)
  blockdel    the data block (piece) in the middle of the set deleted
  blockburst  64 KiB of random bytes in the middle of the data block before it
  blockboth   both

Random places are drawn as fractions of the stream from a generator seeded by SEED and the pattern's name, so every
archive gets its damage at the same relative places. The random patterns cover the recovery files too: damage on a
disk does not spare them, just as it does not spare the parity inside a container.
"""
import hashlib
import math
import os
import random
import re
import struct
import sys

SECTOR = 4096
HEADER_SIZE = 331


def natural_key(name):
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


def stream_files(d):
    names = sorted(os.listdir(d), key=natural_key)
    primary = [n for n in names if n.endswith(".qarc") or n.endswith(".tar.zst")]
    blocks = block_files(d)
    if not primary and blocks:
        primary = [blocks[0]]
    rest = [n for n in names if n not in primary and n not in blocks]
    return [os.path.join(d, n) for n in primary + [b for b in blocks if b not in primary] + rest]


def block_files(d):
    """Data-block files (NAME.qarcN) or the pieces of a cut .tar.zst (NAME.tar.zst.NNN), by number."""
    names = [n for n in os.listdir(d) if re.search(r"\.(qarc|tar\.zst\.)\d+$", n)]
    return sorted(names, key=natural_key)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def manifest(tree, out):
    tree = os.path.abspath(tree)
    base = os.path.basename(tree)
    with open(out, "w", encoding="utf-8", errors="surrogateescape") as f:
        for root, dirs, files in os.walk(tree):
            dirs.sort()
            for n in sorted(files):
                p = os.path.join(root, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                rel = os.path.join(base, os.path.relpath(p, tree))
                f.write(f"{os.path.getsize(p)} {sha256(p)} {rel}\n")


def count(man, dest):
    exact = wrong = missing = 0
    with open(man, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            size, digest, rel = line.rstrip("\n").split(" ", 2)
            p = os.path.join(dest, rel)
            if os.path.islink(p) or not os.path.isfile(p):
                missing += 1
            elif os.path.getsize(p) == int(size) and sha256(p) == digest:
                exact += 1
            else:
                wrong += 1
    print(exact, wrong, missing)


def index_extent(path):
    """(offset, length) of a QARC container's index block, or None."""
    with open(path, "rb") as f:
        h = f.read(HEADER_SIZE)
    size = os.path.getsize(path)
    if len(h) < HEADER_SIZE or h[:4] != b"QARC":
        return None
    off, length = struct.unpack_from("<QQ", h, 108)
    if off < HEADER_SIZE or length == 0 or off + length > size:
        return None
    return off, length


class Stream:
    """The files of one archive as one run of bytes; writes go to the file a stream position falls in."""

    def __init__(self, files):
        self.files = files
        self.sizes = [os.path.getsize(p) for p in files]
        self.total = sum(self.sizes)

    def locate(self, pos):
        for p, s in zip(self.files, self.sizes):
            if pos < s:
                return p, pos
            pos -= s
        raise ValueError("position past the stream")

    def write(self, pos, data):
        while data:
            p, local = self.locate(pos)
            n = min(len(data), os.path.getsize(p) - local)
            with open(p, "r+b") as f:
                f.seek(local)
                f.write(data[:n])
            pos += n
            data = data[n:]

    def sectors(self):
        """(file, offset, length) of every 4 KiB sector, aligned within its file, in stream order."""
        out = []
        for p, s in zip(self.files, self.sizes):
            out.extend((p, o, min(SECTOR, s - o)) for o in range(0, s, SECTOR))
        return out


def write_at(path, off, data):
    with open(path, "r+b") as f:
        f.seek(off)
        f.write(data)


def zero_range(path, off, length):
    write_at(path, off, bytes(length))


def damage(d, pattern, seed, index_at):
    rng = random.Random(f"{seed}:{pattern}")
    files = stream_files(d)
    s = Stream(files)
    primary = files[0]
    psize = os.path.getsize(primary)
    m = re.fullmatch(r"rot(\d+)", pattern)
    if m:
        n = min(int(m.group(1)), s.total)
        flips = {}
        while len(flips) < n:
            pos = int(rng.random() * s.total)
            x = rng.randrange(1, 256)
            flips.setdefault(pos, x)
        handles = {}
        try:
            for pos, x in sorted(flips.items()):
                p, local = s.locate(pos)
                f = handles.get(p) or handles.setdefault(p, open(p, "r+b"))
                f.seek(local)
                b = f.read(1)[0]
                f.seek(local)
                f.write(bytes([b ^ x]))
        finally:
            for f in handles.values():
                f.close()
        return
    m = re.fullmatch(r"sect([0-9.]+)", pattern)
    if m:
        grid = s.sectors()
        want = math.ceil(float(m.group(1)) / 100 * s.total)
        chosen, done = set(), 0
        while done < want and len(chosen) < len(grid):
            i = int(rng.random() * len(grid))
            if i not in chosen:
                chosen.add(i)
                done += grid[i][2]
        for i in sorted(chosen):
            zero_range(*grid[i])
        return
    m = re.fullmatch(r"burst([0-9.]+)", pattern)
    if m:
        length = max(1, round(float(m.group(1)) / 100 * s.total))
        start = int(rng.random() * (s.total - length + 1))
        s.write(start, rng.randbytes(length))
        return
    if pattern == "head64k":
        zero_range(primary, 0, min(psize, 65536))
        return
    if pattern == "tail64k":
        n = min(psize, 65536)
        zero_range(primary, psize - n, n)
        return
    if pattern == "index4k":
        ext = index_extent(primary)
        centre = ext[0] + ext[1] // 2 if ext else int(float(index_at) * psize)
        start = max(0, min(psize - SECTOR, centre - SECTOR // 2))
        write_at(primary, start, rng.randbytes(min(SECTOR, psize)))
        return
    if pattern in ("blockdel", "blockburst", "blockboth"):
        blocks = [os.path.join(d, b) for b in block_files(d)]
        if not blocks:
            raise SystemExit(f"{d}: no data blocks for {pattern}")
        gone = blocks[len(blocks) // 2]
        hit = blocks[max(0, len(blocks) // 2 - 1)]
        if pattern in ("blockburst", "blockboth") and not (pattern == "blockboth" and hit == gone):
            size = os.path.getsize(hit)
            n = min(size, 65536)
            write_at(hit, (size - n) // 2, rng.randbytes(n))
        if pattern in ("blockdel", "blockboth"):
            os.remove(gone)
        return
    raise SystemExit(f"unknown pattern {pattern}")


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "manifest" and len(argv) == 4:
        manifest(argv[2], argv[3])
    elif cmd == "count" and len(argv) == 4:
        count(argv[2], argv[3])
    elif cmd == "index" and len(argv) == 3:
        ext = index_extent(argv[2])
        if ext is None:
            raise SystemExit(f"{argv[2]}: not a QARC container with an index block")
        print(ext[0], ext[1], os.path.getsize(argv[2]))
    elif cmd == "files" and len(argv) == 3:
        print("\n".join(stream_files(argv[2])))
    elif cmd == "damage" and len(argv) in (5, 6):
        damage(argv[2], argv[3], argv[4], argv[5] if len(argv) == 6 else "0")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
