#!/usr/bin/env bash
# Wall time, CPU time, peak memory and output size of `qarc create` in its main modes, side by side with
# `tar -cf - INPUTS | zstd -3 -T0`. Public tools only (GNU time; hyperfine is not required).
#
#   bench/create_bench.sh [QARC_BINARY] [WORKDIR]
#
# Environment:
#   OLD=PATH   a second qarc binary (say the build before a change), run alternately with QARC_BINARY in every
#              round so that both see the same load on a shared machine
#   RUNS=N     rounds per tree (default 5); every round runs tar | zstd once and each mode once per binary
#   TREES=...  "text" and/or "binaries" (default both)
#   HOGS=N     N busy loops (`yes > /dev/null`) run beside every timed command, stopped at the end: a loaded machine
#   CPUS=LIST  every timed command and every hog runs on these CPUs (taskset -c LIST), e.g. CPUS=0,1 for two cores
#
# Trees: "text" = /usr/include + /usr/share/doc; "binaries" = a copy of the regular *.so* files of
# /usr/lib/x86_64-linux-gnu and the regular files of /usr/bin (about 1.1 GiB; links left out so every tool stores
# the same bytes). Runs are warm-cache: every tree is read once before timing. Prints, per tree and mode, the median
# and range of wall time, the median CPU time and peak memory, the output size, and the ratios of the median wall
# time and of the size to those of tar | zstd.
set -euo pipefail

QARC=$(realpath "${1:-build/qarc}")
WORK=${2:-/tmp/qarc-create-bench}
TREES=${TREES:-"text binaries"}
RUNS=${RUNS:-5}
OLD=${OLD:+$(realpath "$OLD")}
mkdir -p "$WORK"
. "$(dirname "$0")/load.sh"

prepare_binaries() {
  local dst="$WORK/binaries"
  if [[ ! -f $dst/.complete ]]; then
    rm -rf "$dst"
    mkdir -p "$dst/lib" "$dst/bin"
    # Marked complete only when both copies succeeded: a half-made tree is made again on the next run.
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -exec cp -p -t "$dst/lib/" {} + &&
      find /usr/bin -maxdepth 1 -type f -exec cp -p -t "$dst/bin/" {} + &&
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

RESULTS="$WORK/results.tsv"
: >"$RESULTS"

# run TREE MODE BINARY_LABEL OUTPUT_GLOB COMMAND...: one timed run, appended to the results.
run() {
  local tree=$1 mode=$2 label=$3 glob=$4
  shift 4
  rm -f $glob
  local log="$WORK/time.log"
  if ! pinned /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" >/dev/null 2>"$WORK/stderr.log"; then
    echo "$tree $mode $label failed" >&2
    cat "$WORK/stderr.log" >&2
    return
  fi
  local size
  size=$(cat $glob | wc -c)
  read -r wall user sys rss <"$log"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tree" "$mode" "$label" "$wall" "$(echo "$user + $sys" | bc)" "$rss" \
    "$size" >>"$RESULTS"
  rm -f $glob
}

MODES=("per-file|" "-gc|-gc" "-p|-p secret" "-fl 10|-fl 10" "--split 100MB|--split 100MB")
[[ -n ${EXTRA_MODES:-} ]] && MODES+=("-gc -p|-gc -p secret")

for tree in $TREES; do
  read -ra IN <<<"$(inputs_of "$tree")"
  total=$(du -scb "${IN[@]}" | tail -1 | cut -f1)
  files=$(find "${IN[@]}" -type f | wc -l)
  tar -cf - "${IN[@]}" 2>/dev/null >/dev/null  # warm the cache
  echo "== $tree: ${IN[*]} — $files files, $(echo "$total / 1048576" | bc) MiB" >&2
  O="$WORK/out.qarc"
  for ((r = 1; r <= RUNS; r++)); do
    run "$tree" "tar|zstd" tar "$WORK/out.tar.zst" \
      bash -c "tar -cf - ${IN[*]} 2>/dev/null | zstd -3 -T0 -q -f -o $WORK/out.tar.zst"
    for m in "${MODES[@]}"; do
      name=${m%%|*}
      read -ra args <<<"${m#*|}"
      order=(new)
      if [[ -n $OLD ]]; then ((r % 2)) && order=(old new) || order=(new old); fi
      for label in "${order[@]}"; do
        bin=$QARC
        [[ $label == old ]] && bin=$OLD
        run "$tree" "$name" "$label" "$O*" "$bin" create "${args[@]}" -o "$O" "${IN[@]}"
      done
    done
    echo "   round $r done" >&2
  done
done

# Medians and ranges per tree, mode and binary; ratios against tar | zstd of the same tree.
sort -t$'\t' -k1,1 -k2,2 -k3,3 "$RESULTS" | awk -F'\t' '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function range(list,   n, a, i, lo, hi) {
    n = split(list, a, " "); lo = hi = a[1]
    for (i = 2; i <= n; i++) { if (a[i] + 0 < lo + 0) lo = a[i]; if (a[i] + 0 > hi + 0) hi = a[i] }
    return sprintf("%.2f-%.2f", lo, hi)
  }
  { k = $1 SUBSEP $2 SUBSEP $3; if (!(k in wall)) order[++n] = k
    wall[k] = wall[k] " " $4; cpu[k] = cpu[k] " " $5; rss[k] = rss[k] " " $6; size[k] = $7 }
  END {
    for (i = 1; i <= n; i++) { split(order[i], f, SUBSEP); if (f[2] == "tar|zstd") { tw[f[1]] = median(wall[order[i]]); ts[f[1]] = size[order[i]] } }
    printf "%-9s %-14s %-4s %7s %12s %7s %8s %10s %9s %9s\n", "tree", "mode", "bin", "wall s", "wall range", "cpu s", "peak MiB", "size MB", "wall/tar", "size/tar"
    for (i = 1; i <= n; i++) {
      k = order[i]; split(k, f, SUBSEP); w = median(wall[k])
      printf "%-9s %-14s %-4s %7.2f %12s %7.2f %8.0f %10.2f %9.2f %9.3f\n", f[1], f[2], f[3], w, range(wall[k]),
        median(cpu[k]), median(rss[k]) / 1024, size[k] / 1e6, w / tw[f[1]], size[k] / ts[f[1]]
    }
  }'
