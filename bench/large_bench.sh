#!/usr/bin/env bash
# Peak memory and wall time of create and extract on a tree larger than memory budgets, in every mode.
#
#   bench/large_bench.sh [QARC_BINARY] [TOTAL_GIB] [WORK_DIR]
#
# The tree holds one large file (about 5/8 of the total: text-like, compressible), one incompressible file
# (about 2/8) and one of zeros (the rest), plus 200 small files. Every mode is created and extracted once under
# /usr/bin/time; the generated data and archives are removed at the end.
set -euo pipefail
QARC=$(realpath "${1:-build/qarc}")
GIB=${2:-1}
WORK=${3:-$(mktemp -d /tmp/qarc-large-bench-XXXXXX)}
mkdir -p "$WORK"
cd "$WORK"
trap 'cd / && rm -rf "$WORK"' EXIT

total=$((GIB << 30))
mkdir -p tree/small
# Compressible: a 1 MiB block of text-like lines repeated with a varying prefix.
python3 - "$((total * 5 / 8))" <<'PY'
import sys, random
n = int(sys.argv[1]); random.seed(3)
words = b"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()
block = b" ".join(random.choice(words) for _ in range(200000))[: 1 << 20]
with open("tree/large.txt", "wb") as f:
    i = 0
    while n > 0:
        piece = (b"%08d " % i + block)[: min(n, len(block))]
        f.write(piece); n -= len(piece); i += 1
PY
head -c "$((total * 2 / 8))" /dev/urandom > tree/random.bin
head -c "$((total / 8))" /dev/zero > tree/zeros.img
for i in $(seq 200); do head -c $((RANDOM * 2)) /dev/urandom > "tree/small/f$i"; done

run() {  # run LABEL CMD... ; prints seconds and peak RSS
  /usr/bin/time -f "%e %M" -o t.txt "$@" >/dev/null
  read -r sec kib < t.txt
  printf "%-10s %-8s %9s %10d\n" "$label" "$1" "$sec" "$((kib / 1024))"
}

printf "%-10s %-8s %9s %10s   (tree %s GiB)\n" mode step seconds peak_MiB "$GIB"
modes=("per-file|" "global|-gc" "password|-p secret" "fec10|-fl 10" "split|--split 1GB")
for m in "${modes[@]}"; do
  label=${m%%|*}
  opts=${m#*|}
  rm -rf a.qarc* x
  mkdir x
  pw=""
  [ "$label" = password ] && pw="-p secret"
  /usr/bin/time -f "%e %M" -o t.txt "$QARC" create -o a.qarc $opts tree >/dev/null
  read -r sec kib < t.txt; printf "%-10s %-8s %9s %10d\n" "$label" create "$sec" "$((kib / 1024))"
  /usr/bin/time -f "%e %M" -o t.txt "$QARC" extract -o x $pw a.qarc >/dev/null
  read -r sec kib < t.txt; printf "%-10s %-8s %9s %10d\n" "$label" extract "$sec" "$((kib / 1024))"
  cmp -s tree/large.txt x/tree/large.txt || echo "MISMATCH in $label"
done
