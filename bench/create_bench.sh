#!/usr/bin/env bash
# Wall time, CPU time, peak memory and output size of `qarc create` in its main modes, side by side with
# `tar -cf - INPUTS | zstd -3 -T0`. Public tools only (GNU time; hyperfine is not required).
#
#   bench/create_bench.sh [QARC_BINARY] [WORKDIR]
#
# Trees: "text" = /usr/include + /usr/share/doc; "binaries" = a copy of the regular files of
# /usr/lib/x86_64-linux-gnu (about 1 GiB; links left out so every tool stores the same bytes).
# Set TREES="text" to run the smaller tree only. Runs are warm-cache: every tree is read once before timing.
set -euo pipefail

QARC=$(realpath "${1:-build/qarc}")
WORK=${2:-/tmp/qarc-create-bench}
TREES=${TREES:-"text binaries"}
mkdir -p "$WORK"

prepare_binaries() {
  local dst="$WORK/binaries"
  if [[ ! -f $dst/.complete ]]; then
    rm -rf "$dst"
    cp -a /usr/lib/x86_64-linux-gnu "$dst"
    find "$dst" -type l -delete
    touch "$dst/.complete"
  fi
  echo "$dst"
}

inputs_of() {
  case $1 in
    text) echo "/usr/include /usr/share/doc" ;;
    binaries) prepare_binaries ;;
  esac
}

# run NAME OUTPUT_GLOB COMMAND...: one timed run; prints a table row.
run() {
  local name=$1 glob=$2
  shift 2
  rm -f $glob
  local log="$WORK/time.log"
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$WORK/stderr.log" || { echo "$name failed"; cat "$WORK/stderr.log"; return; }
  local wall user sys rss size
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log")
  user=$(awk -F': ' '/User time/ {print $2}' "$log")
  sys=$(awk -F': ' '/System time/ {print $2}' "$log")
  rss=$(awk -F': ' '/Maximum resident/ {print $2}' "$log")
  size=$(cat $glob | wc -c)
  printf '%-28s %8.2f %8.2f %10.1f %12.1f\n' "$name" "$wall" "$(echo "$user + $sys" | bc)" "$(echo "$rss / 1024" | bc -l)" \
    "$(echo "$size / 1048576" | bc -l)"
  rm -f $glob
}

for tree in $TREES; do
  read -ra IN <<<"$(inputs_of "$tree")"
  total=$(du -scb "${IN[@]}" | tail -1 | cut -f1)
  largest=$(find "${IN[@]}" -type f -printf '%s\n' | sort -n | tail -1)
  files=$(find "${IN[@]}" -type f | wc -l)
  tar -cf - "${IN[@]}" 2>/dev/null >/dev/null  # warm the cache
  echo
  echo "== $tree: ${IN[*]} — $files files, $(echo "$total / 1048576" | bc) MiB, largest $(echo "$largest / 1048576" | bc -l | cut -c1-6) MiB"
  printf '%-28s %8s %8s %10s %12s\n' "command" "wall s" "cpu s" "peak MiB" "output MiB"
  O="$WORK/out.qarc"
  run "tar | zstd -3 -T0" "$WORK/out.tar.zst" bash -c "tar -cf - ${IN[*]} 2>/dev/null | zstd -3 -T0 -q -o $WORK/out.tar.zst"
  run "qarc per-file (level 3)" "$O" "$QARC" create -o "$O" "${IN[@]}"
  run "qarc global (-gc)" "$O" "$QARC" create -gc -o "$O" "${IN[@]}"
  run "qarc per-file -p" "$O" "$QARC" create -p secret -o "$O" "${IN[@]}"
  run "qarc global -gc -p" "$O" "$QARC" create -gc -p secret -o "$O" "${IN[@]}"
  run "qarc per-file -fl 10" "$O" "$QARC" create -fl 10 -o "$O" "${IN[@]}"
  run "qarc per-file --split 100MB" "$O*" "$QARC" create --split 100MB -o "$O" "${IN[@]}"
done
