# Sourced by the benches: CPUS=LIST pins what `pinned` runs to those CPUs (taskset -c); HOGS=N starts N busy loops
# (`yes > /dev/null`, pinned the same way) that run until the bench ends.
pinned() {
  if [[ -n ${CPUS:-} ]]; then taskset -c "$CPUS" "$@"; else "$@"; fi
}
HOG_PIDS=()
stop_hogs() { ((${#HOG_PIDS[@]})) && kill "${HOG_PIDS[@]}" 2>/dev/null; HOG_PIDS=(); }
for ((hog = 0; hog < ${HOGS:-0}; hog++)); do
  if [[ -n ${CPUS:-} ]]; then taskset -c "$CPUS" yes > /dev/null 2>&1 & else yes > /dev/null 2>&1 & fi
  HOG_PIDS+=($!)
done
trap 'stop_hogs' EXIT
((${HOGS:-0})) && echo "bench: ${HOGS} busy loops beside every run${CPUS:+ on CPUs $CPUS}" >&2
true
