#!/usr/bin/env bash
# One small file out of a large sealed archive: wall time, peak memory and bytes written (the file system's output
# count of the run, in 512-byte units), per file and with -gc, beside the extraction of everything and `test`.
#
#   bench/select_bench.sh [QARC_BINARY] [SIZE_MB] [WORK_DIR]
#
# The tree holds one incompressible file of SIZE_MB (default 1000) and a 97 KB file stored after it; the
# generated data and archives are removed at the end.
set -euo pipefail
QARC=$(realpath "${1:-build/qarc}")
MB=${2:-1000}
WORK=${3:-$(mktemp -d /tmp/qarc-select-bench-XXXXXX)}
mkdir -p "$WORK"
cd "$WORK"
trap 'cd / && rm -rf "$WORK"' EXIT

mkdir -p in
head -c "$((MB * 1000000))" /dev/urandom > in/big.bin
head -c 97000 /dev/urandom > in/small.bin
for mode in "" "-gc"; do
  archive="sealed${mode}.qarc"
  "$QARC" create -q -o "$archive" -p pw $mode in > /dev/null
  rm -rf out
  /usr/bin/time -f "extract one ${mode:-per-file}: %e s, peak %M KiB, written %O x512 B" \
    "$QARC" extract -q -o out -p pw "$archive" in/small.bin > /dev/null
  cmp out/in/small.bin in/small.bin
done
rm -rf out
/usr/bin/time -f "extract all per-file: %e s, peak %M KiB, written %O x512 B" \
  "$QARC" extract -q -o out -p pw sealed.qarc > /dev/null
/usr/bin/time -f "test per-file: %e s, peak %M KiB, written %O x512 B" "$QARC" test -p pw sealed.qarc > /dev/null
