#!/usr/bin/env bash
# Cross-checks two builds of qarc: every archive written by one must extract with the other and give back the same
# tree, in every mode, in both directions. Used to show that a change keeps the container format.
#
#   bench/compat_check.sh OLD_QARC NEW_QARC [WORK_DIR]
#
# The generated tree (~230 MiB: an 80 MiB random file, a 100 MiB text-like file and a copy of /usr/include/openssl)
# makes either build spill and stream its stored data. The work directory is removed at the end.
set -euo pipefail
A=$(realpath "$1")
B=$(realpath "$2")
WORK=${3:-$(mktemp -d /tmp/qarc-compat-XXXXXX)}
mkdir -p "$WORK"
cd "$WORK"
trap 'cd / && rm -rf "$WORK"' EXIT

mkdir -p tree
head -c 80M /dev/urandom > tree/noise.bin
python3 - <<'PY'
import random
random.seed(5)
words = b"north south east west up down left right in out".split()
with open("tree/text.txt", "wb") as f:
    for i in range(100):
        f.write(b" ".join(random.choice(words) for _ in range(190000))[: 1 << 20])
PY
cp -r /usr/include/openssl tree/

status=0
modes=("" "-gc" "-p pw" "-gc -p pw -fl 10" "-fl 30" "--split 50MB" "--split 50MB -gc -p pw" "--split 50MB -fl 10")
for m in "${modes[@]}"; do
  pw=""
  [[ $m == *"-p pw"* ]] && pw="-p pw"
  for pair in "$A $B" "$B $A"; do
    read -r writer reader <<<"$pair"
    rm -rf a.qarc* x && mkdir x
    # shellcheck disable=SC2086
    "$writer" create -o a.qarc $m tree >/dev/null
    # shellcheck disable=SC2086
    if "$reader" extract -o x $pw a.qarc >/dev/null && diff -r tree x/tree >/dev/null; then
      echo "ok    [$m] written by $writer, read by $reader"
    else
      echo "FAIL  [$m] written by $writer, read by $reader"
      status=1
    fi
  done
done
exit $status
