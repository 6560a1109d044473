#!/usr/bin/env bash
# Extraction speed of qarc beside `zstd -d -c ARCHIVE.tar.zst | tar -x` on the same trees.
#
#   bench/extract_bench.sh [QARC_BINARY] [WORK_DIR]
#
# Trees: "small" = 10,000 files of 1-8 KiB text; "mixed" = a few large files (text, incompressible, zeros) plus
# 1,000 small ones. Each archive is extracted REPS times into a fresh directory; the best wall time and the peak
# RSS of that run are reported. A sealed archive of the small tree shows the cost of the password (one key
# derivation per run). "include" = a copy of /usr/include (per-file and -gc).
#
# Environment: REPS=N runs per tool (default 3); HOGS=N busy loops beside every run; CPUS=LIST pins every run and
# hog to these CPUs (taskset -c), e.g. CPUS=0,1 for a two-core machine.
set -euo pipefail
QARC=${1:-build/qarc}
QARC=$(realpath "$QARC")
WORK=${2:-$(mktemp -d /tmp/qarc-extract-bench-XXXXXX)}
REPS=${REPS:-3}
mkdir -p "$WORK"
. "$(dirname "$0")/load.sh"
cd "$WORK"

make_trees() {
  [ -d small ] || python3 - <<'PY'
import os, random
random.seed(7)
words = [w.strip() for w in "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau upsilon phi chi psi omega".split()]
def text(n):
    out = []
    size = 0
    while size < n:
        w = random.choice(words)
        out.append(w); size += len(w) + 1
    return (" ".join(out))[:n].encode()
for i in range(10000):
    d = f"small/d{i // 500:02d}"
    os.makedirs(d, exist_ok=True)
    open(f"{d}/f{i:05d}.txt", "wb").write(text(random.randint(1024, 8192)))
os.makedirs("mixed/big", exist_ok=True)
open("mixed/big/text.log", "wb").write(text(64 << 20))
open("mixed/big/random.bin", "wb").write(os.urandom(32 << 20))
open("mixed/big/zeros.img", "wb").write(bytes(32 << 20))
for i in range(1000):
    d = f"mixed/s{i // 250}"
    os.makedirs(d, exist_ok=True)
    open(f"{d}/f{i:04d}.txt", "wb").write(text(random.randint(1024, 8192)))
PY
  [ -d include ] || cp -r /usr/include include
}

# best_of CMD...: runs REPS times in a fresh "x" directory, prints "seconds peak_kib" of the fastest run.
best_of() {
  local best="" rss=""
  for _ in $(seq "$REPS"); do
    rm -rf x && mkdir x
    sync
    pinned /usr/bin/time -f "%e %M" -o t.txt bash -c "$*" >/dev/null
    read -r sec kib < t.txt
    if [ -z "$best" ] || awk "BEGIN{exit !($sec < $best)}"; then best=$sec; rss=$kib; fi
  done
  echo "$best $rss"
}

make_trees
printf "%-8s %-22s %10s %10s %12s\n" tree tool seconds MB/s peak_MiB
for tree in ${TREES:-small mixed include}; do
  bytes=$(du -sb --apparent-size "$tree" | cut -f1)
  [ -f "$tree.tar.zst" ] || tar -cf - "$tree" | zstd -q -3 -T1 -o "$tree.tar.zst"
  [ -f "$tree-pf.qarc" ] || "$QARC" create -o "$tree-pf.qarc" "$tree" >/dev/null
  [ -f "$tree-gc.qarc" ] || "$QARC" create -o "$tree-gc.qarc" -gc "$tree" >/dev/null
  [ "$tree" != small ] || [ -f "$tree-pw.qarc" ] || "$QARC" create -o "$tree-pw.qarc" -p secret "$tree" >/dev/null
  runs=("tar+zstd|zstd -d -q -c $tree.tar.zst | tar -x -C x"
        "qarc per-file|'$QARC' extract -o x $tree-pf.qarc"
        "qarc global|'$QARC' extract -o x $tree-gc.qarc")
  [ "$tree" != small ] || runs+=("qarc per-file sealed|'$QARC' extract -o x -p secret $tree-pw.qarc")
  for r in "${runs[@]}"; do
    name=${r%%|*}
    read -r sec kib < <(best_of "${r#*|}")
    printf "%-8s %-22s %10s %10.1f %12.1f\n" "$tree" "$name" "$sec" \
      "$(awk "BEGIN{print $bytes / 1048576 / ($sec > 0 ? $sec : 0.001)}")" "$(awk "BEGIN{print $kib / 1024}")"
  done
done
echo "work dir: $WORK (trees and archives kept for reruns)"
