#!/usr/bin/env bash
# Speed and memory of `qarc test` and `qarc repair` on a container of about 1 GiB of real data at --fec-level 10.
#
#   bench/repair_bench.sh [QARC_BINARY] [WORK_DIR]
#
# Input: regular files from /usr/lib and /usr/share (real data: libraries, text, images, compressed files) up to
# SOURCE_MIB (default 1024) MiB, plus one incompressible file that takes about 10.5 % of the stored data block and
# is written last. Cases, each on a fresh copy of the container:
#   intact  — nothing damaged (test only)
#   a       — 100 bytes flipped at random places of the data block (XOR with a non-zero value)
#   b       — a zeroed range of 5 % of the data block, in its middle (unlocated)
#   c       — a zeroed range of 10 % of the data block inside the last file (located by its failing checksum)
# For each: wall, user and system time and peak RSS (/usr/bin/time -v) of `qarc test` and of `qarc repair`, and
# whether the repaired container equals the pristine one byte for byte.
set -euo pipefail
QARC=${1:-build/qarc}
QARC=$(realpath "$QARC")
WORK=${2:-$(mktemp -d /tmp/qarc-repair-bench-XXXXXX)}
SOURCE_MIB=${SOURCE_MIB:-1024}
mkdir -p "$WORK"
cd "$WORK"

if [ ! -d tree ]; then
  mkdir tree
  # Regular files only, in a stable order, until the budget is spent.
  find /usr/lib /usr/share -xdev -type f -size +0 -readable -printf '%s %p\n' 2>/dev/null | sort -k2 |
    awk -v limit=$((SOURCE_MIB << 20)) '!done { if (total + $1 > limit) done = 1; else { total += $1; sub(/^[0-9]+ /, ""); print } }' \
    > files.txt
  # Names with spaces stay whole; a file that vanished since the listing is only left out.
  tar -cf - --verbatim-files-from -T files.txt 2>/dev/null | tar -xf - -C tree || true
fi

# The data block's extent and the parity's, from the header: "start length parity_offset parity_length".
regions() {
  python3 - "$1" <<'PY'
import struct, sys
h = open(sys.argv[1], "rb").read(331)
io, il = struct.unpack_from("<QQ", h, 108)
po, pl = struct.unpack_from("<QQ", h, 261)
print(io + il, po - (io + il), po, pl)
PY
}

if [ ! -f pristine.qarc ]; then
  "$QARC" create -o probe.qarc -fl 10 tree >/dev/null
  read -r _ probe_len _ _ < <(regions probe.qarc)
  rm -f probe.qarc
  # The last file (its name sorts last) takes ~10.5 % of the final block: a 10 % range fits inside it.
  big=$(python3 -c "print(int($probe_len * 0.105 / 0.895))")
  head -c "$big" /dev/urandom > tree/zzzz-last.bin
  /usr/bin/time -f "%e s, %M KiB" -o create.txt "$QARC" create -o pristine.qarc -fl 10 tree >/dev/null
fi
read -r data_at data_len parity_at parity_len < <(regions pristine.qarc)
big=$(stat -c %s tree/zzzz-last.bin)
echo "source: $(du -sb --apparent-size tree | cut -f1) bytes in $(find tree -type f | wc -l) files"
echo "container: $(stat -c %s pristine.qarc) bytes; data block $data_len bytes, parity $parity_len bytes (level 10)"
echo "create: $(cat create.txt)"

# damage NAME: a fresh copy of the container with the case's damage.
damage() {
  cp --reflink=auto pristine.qarc "$1.qarc"
  python3 - "$1" "$data_at" "$data_len" "$big" <<'PY'
import os, random, sys
name, at, length, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(15)
with open(name + ".qarc", "r+b") as f:
    if name == "a":
        for o in rng.sample(range(length), 100):
            f.seek(at + o); b = f.read(1)[0]
            f.seek(at + o); f.write(bytes([b ^ rng.randrange(1, 256)]))
    elif name == "b":
        f.seek(at + length // 2 - length // 40); f.write(bytes(length // 20))
    elif name == "c":
        start = at + length - big + 4096  # inside the last file, past its frame header
        f.seek(start); f.write(bytes(length // 10))
PY
}

# measure LABEL CMD...: "LABEL  wall_s  user_s  sys_s  peak_MiB  status"
measure() {
  local label=$1
  shift
  sync
  set +e
  /usr/bin/time -v -o tv.txt "$@" > out.txt 2>&1
  local status=$?
  set -e
  local wall user sys rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' tv.txt)
  user=$(awk -F': ' '/User time \(seconds\)/ {print $2}' tv.txt)
  sys=$(awk -F': ' '/System time \(seconds\)/ {print $2}' tv.txt)
  rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' tv.txt)
  printf "%-14s %8s s (user %6s s, sys %6s s) %9s MiB  exit %d  %s\n" "$label" "$wall" "$user" "$sys" "$rss" "$status" \
    "$(tail -n 1 out.txt)"
}

measure "test intact" "$QARC" test pristine.qarc
awk -v b="$data_len" -v w="$(awk -F': ' '/Elapsed/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' tv.txt)" \
  'BEGIN { printf "  test reads the data block at %.0f MB/s\n", b / 1e6 / w }'
for c in a b c; do
  damage "$c"
  measure "test ($c)" "$QARC" test "$c.qarc"
  rm -f "$c-fixed.qarc"
  measure "repair ($c)" "$QARC" repair -o "$c-fixed.qarc" "$c.qarc"
  if cmp -s pristine.qarc "$c-fixed.qarc"; then echo "  ($c) repaired container equals the pristine one"; else echo "  ($c) NOT equal"; fi
  rm -f "$c.qarc" "$c-fixed.qarc"
done
echo "work dir: $WORK (tree and container kept for reruns)"
