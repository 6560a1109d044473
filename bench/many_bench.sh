#!/usr/bin/env bash
# Many files: create, extract, list, test and one file's extraction of a generated tree with qarc, beside
# `tar -c | zstd -3 -T0`, `zstd -d | tar -x`, `zstd -d | tar -t` and `zstd -d | tar -x ONE`; wall time and peak RSS
# (/usr/bin/time) of each, qarc and tar runs taking turns. Then `list` and `test` of a generated index of
# INDEX_RECORDS short records (default 10,000,000).
#
#   bench/many_bench.sh [QARC_BINARY] [WORK_DIR] [FILES]
#
# The tree (bench/make_tree.py, FILES files, default 1,000,000) is made in WORK_DIR/tree unless it stands there;
# everything the bench makes is removed at the end but the tree (KEEP_TREE=0 removes it too).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
QARC=$(realpath "${1:-build/qarc}")
WORK=${2:-/tmp/qarc-many-bench}
FILES=${3:-1000000}
INDEX_RECORDS=${INDEX_RECORDS:-10000000}
mkdir -p "$WORK"
cd "$WORK"
[ -d tree ] || python3 "$HERE/make_tree.py" tree "$FILES"
# A file from the middle of the tree (the pipes end early, hence the || true).
one=$( (cd tree && find . -type f -size +1k | sed -n "$((FILES / 2))p;$((FILES / 2))q" | sed 's|^\./||') || true)
[ -n "$one" ] || one=$( (cd tree && find . -type f | head -1 | sed 's|^\./||') || true)

row() {  # NAME COMMAND...: one line "name  seconds  peak MiB"
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M" -o time.txt "$@" > /dev/null 2> err.txt || { echo "$name failed:"; cat err.txt; }
  read -r secs kib < <(tail -1 time.txt)
  printf "%-34s %8.2f s %8d MiB\n" "$name" "$secs" "$((kib / 1024))"
}
fresh() { rm -rf "$1" && mkdir -p "$1"; }

echo "files: $(find tree -type f | wc -l), bytes: $(du -sb tree | cut -f1)"
echo "one file: $one"
rm -f tree.tar.zst tree.qarc
row "tar -c | zstd -3 -T0" bash -c "tar -cf - tree | zstd -q -3 -T0 -o tree.tar.zst"
row "qarc create" "$QARC" create -q -o tree.qarc tree
echo "sizes: tree.tar.zst $(stat -c %s tree.tar.zst), tree.qarc $(stat -c %s tree.qarc)"
fresh x-tar
row "zstd -d | tar -x" bash -c "zstd -q -d -c tree.tar.zst | tar -xf - -C x-tar"
rm -rf x-tar  # one extraction on disk at a time: each is as large as the tree
fresh x-qarc
row "qarc extract" "$QARC" extract -q -o x-qarc tree.qarc
rm -rf x-qarc
row "zstd -d | tar -t" bash -c "zstd -q -d -c tree.tar.zst | tar -tf -"
row "qarc list" "$QARC" list tree.qarc
row "qarc test" "$QARC" test tree.qarc
fresh x-tar
row "zstd -d | tar -x ONE" bash -c "zstd -q -d -c tree.tar.zst | tar -xf - -C x-tar 'tree/$one'"
fresh x-qarc
row "qarc extract ONE" "$QARC" extract -q -o x-qarc tree.qarc "tree/$one"
cmp "tree/$one" "x-qarc/tree/$one"
rm -rf x-tar x-qarc tree.tar.zst tree.qarc

# The generated index, written by a small program built against the library beside the binary.
BUILD=$(dirname "$QARC")
g++ -std=c++23 -O2 -I"$HERE/../src" -I"$HERE/../tests" "$HERE/index_records_gen.cpp" \
  "$HERE/../tests/reader/archive_builder.cpp" "$BUILD/libqarc_core.a" -lzstd -lcrypto -lisal -lpthread -o index_records_gen
rm -f records.qarc
./index_records_gen records.qarc "$INDEX_RECORDS"
row "qarc list ($INDEX_RECORDS records)" "$QARC" list records.qarc
row "qarc test ($INDEX_RECORDS records)" "$QARC" test records.qarc
rm -f records.qarc index_records_gen time.txt err.txt
[ "${KEEP_TREE:-1}" = 1 ] || rm -rf tree
