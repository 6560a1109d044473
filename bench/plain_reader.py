#!/usr/bin/env python3
"""A minimal reader of the container format, written apart from qarc's sources: it knows the 17 record fields and
nothing else, and restores every record as a regular file (as any reader that knows no kinds does), in a shuffled
order of files. Unsealed single containers and split sets, per-file or global compression; Zstandard through the
zstd command. Used to check what such a reader makes of the archives `create --preserve` writes.

    bench/plain_reader.py ARCHIVE DEST_DIR      (exit 0; one ERROR line per file that could not be restored)
"""
import os
import random
import struct
import subprocess
import sys
import zlib


def unzstd(data):
    return subprocess.run(["zstd", "-dcq"], input=data, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout


class Cbor:
    def __init__(self, data):
        self.d, self.p = data, 0

    def head(self):
        b = self.d[self.p]
        self.p += 1
        major, info = b >> 5, b & 31
        if info < 24:
            return major, info
        n = {24: 1, 25: 2, 26: 4, 27: 8}[info]
        v = int.from_bytes(self.d[self.p:self.p + n], "big")
        self.p += n
        return major, v

    def item(self):
        major, v = self.head()
        if major == 0:
            return v
        if major == 1:
            return -1 - v
        if major in (2, 3):
            s = self.d[self.p:self.p + v]
            self.p += v
            return s if major == 2 else s.decode("utf-8")
        if major == 4:
            return [self.item() for _ in range(v)]
        if major == 5:
            m = {}
            for _ in range(v):
                k = self.item()
                val = self.item()
                if isinstance(k, str) and k not in m:
                    m[k] = val
            return m
        if major == 6:
            return self.item()
        return None  # null, undefined, simple values


def main(archive, dest):
    with open(archive, "rb") as f:
        data = f.read()
    assert data[:4] == b"QARC", "not a container"
    index_off, index_len = struct.unpack_from("<QQ", data, 108)
    index_compressed, global_compression, encryption = data[124], data[125], data[126]
    fec_off, fec_len = struct.unpack_from("<QQ", data, 261)
    if encryption != 0:
        sys.exit("sealed containers are not read here")
    index = data[index_off:index_off + index_len]
    if index_compressed == 1:
        index = unzstd(index)
    records = Cbor(index).item() or []
    split = fec_off == 0 and fec_len == 0
    groups = {}
    for r in records:
        key = r.get("chunk_group_id") or b""
        key = key if len(key) == 16 else (r.get("uuid") or b"")
        groups.setdefault(key, []).append(r)
    order = list(groups.values())
    random.shuffle(order)  # no order of files is promised
    blocks = {}
    for chunks in order:
        chunks.sort(key=lambda c: c.get("chunk_index", 0))
        first = chunks[0]
        path = first.get("path", "")
        try:
            joined = b""
            for c in chunks:
                n = c.get("block_file_index", 0)
                if n not in blocks:
                    if split:
                        with open(archive + str(n), "rb") as b:
                            block = b.read()
                    else:
                        block = data[index_off + index_len:fec_off]
                    blocks[n] = unzstd(block) if global_compression == 1 else block
                off, size = c.get("data_offset", 0), c.get("data_size", 0)
                joined += blocks[n][off:off + size]
            if global_compression == 0 and first.get("compression") == 1:
                joined = unzstd(joined)
            if zlib.crc32(joined) != first.get("checksum", 0):
                raise ValueError("checksum mismatch for file " + first.get("original_filename", ""))
            target = os.path.normpath(os.path.join(dest, path))
            if not path or os.path.isabs(path) or not target.startswith(os.path.normpath(dest) + os.sep):
                raise ValueError("unsafe path")
            os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
            perm = first.get("permissions", 0) or 0o644
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, perm & 0o777)
            with os.fdopen(fd, "wb") as out:
                out.write(joined)
        except Exception as e:  # one file fails, the others go on
            print("ERROR extracting %s: %s" % (path, e))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
