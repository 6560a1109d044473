#!/usr/bin/env bash
# What comes back from damaged archives: qarc at --fec-level 10 beside tar | zstd -3 with par2 -r10 recovery files.
#
#   bench/damage_bench.sh [--tree DIR] [--work DIR] [--quick] [--keep] [--seed N] [--split SIZE] [--cpus N]
#                         [QARC_BINARY]
#
# --tree DIR   the files to archive (default: a tree of ~200 MB made from copies of /usr/include, /usr/share/doc
#              and the *.so* files of /usr/lib/x86_64-linux-gnu, regular files only; --quick: ~20 MB)
# --work DIR   scratch space (default: a new mktemp directory); removed at the end unless --keep
# --split SIZE the split size of the split set and of the pieces of the cut .tar.zst (default 20MB; --quick 2MB)
# --seed N     the damage generator's seed (default 1)
# --cpus N     every archiver runs on N CPUs through taskset (default 4; 0: no pinning)
#
# Archives, made once per run, each in its own directory:
#   per-file  qarc create -fl 10                 gc      qarc create -fl 10 -gc
#   sealed    qarc create -fl 10 --password-file split   qarc create -fl 10 --split SIZE
#   tar+par2  tar | zstd -3, par2 create -r10 beside it
#   pieces    the same .tar.zst cut into SIZE pieces (split -b), par2 create -r10 over the pieces: the anchor of
#             the split set's own patterns (a lost or damaged data-block file is a lost or damaged piece)
# Every pattern of bench/damage_tool.py is applied to a fresh copy of each archive's files (recovery files
# included), with the same seed and at the same relative places. Then, for each:
#   repair+extract  `qarc repair` into a scratch directory (par2: `par2 repair` of a copy) and an extraction of the
#                   result (qarc extract; zstd -d | tar -x). When the repair writes nothing (nothing to repair,
#                   or not repairable) the damaged archive itself is extracted, as a user would do next.
#   extract as is   the damaged archive extracted without repair (qarc heals single containers while extracting)
# Files are counted byte-exact against the tree by SHA-256. "wrong" counts files restored with other bytes; a
# qarc extraction must never have any (a file that fails its checks is removed). Times are wall seconds of the
# archiver commands only (LIMIT=SECONDS, default 600, bounds each). Faults seen are listed after the tables, with
# the commands to see them again (run with --keep so the damaged copies stay): wrong files from qarc, an extraction
# that exits 0 with files missing, a repaired copy that differs from the original or gives back fewer than all
# files, a repair that fails its own test after the check found the damage repairable, a repair that writes nothing
# although the index is repairable and nothing else comes back, a crash or a run past the time limit.
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-2}"; }

TREE="" WORK="" QUICK=0 KEEP=0 SEED=1 SPLIT="" CPUS=4 QARC=build/qarc
while [[ $# -gt 0 ]]; do
  case $1 in
    --tree) TREE=$(realpath "$2"); shift 2 ;;
    --work) WORK=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --keep) KEEP=1; shift ;;
    --seed) SEED=$2; shift 2 ;;
    --split) SPLIT=$2; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    -h|--help) usage 0 ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) QARC=$1; shift ;;
  esac
done
QARC=$(realpath "$QARC")
TOOL=$(realpath "$(dirname "$0")/damage_tool.py")
SPLIT=${SPLIT:-$([[ $QUICK == 1 ]] && echo 2MB || echo 20MB)}
LIMIT=${LIMIT:-600}   # seconds any one command may take before it counts as a hang

for t in tar zstd python3 cmp split timeout; do
  command -v "$t" >/dev/null || { echo "missing: $t" >&2; exit 1; }
done
if ! command -v par2 >/dev/null; then
  apt-get install -y par2 >/dev/null || { echo "par2 is missing and could not be installed" >&2; exit 1; }
fi

if [[ -z $WORK ]]; then WORK=$(mktemp -d /tmp/qarc-damage-bench-XXXXXX); else mkdir -p "$WORK"; fi
WORK=$(realpath "$WORK")
if [[ $KEEP == 0 ]]; then trap 'cd / && rm -rf "$WORK"' EXIT; fi
cd "$WORK"

PIN=()
if [[ $CPUS != 0 ]] && command -v taskset >/dev/null; then
  # The first N CPUs this shell may run on.
  cpus=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$CPUS])))")
  PIN=(taskset -c "$cpus")
fi

# ---- the tree ----------------------------------------------------------------------------------------------------
if [[ -z $TREE ]]; then
  TREE=$WORK/tree
  mkdir -p "$TREE"
  if [[ $QUICK == 1 ]]; then budgets="include:10 doc:5 lib:5"; else budgets="include:100 doc:50 lib:50"; fi
  for b in $budgets; do
    name=${b%%:*} mib=${b#*:}
    case $name in
      include) src=/usr/include; filter=() ;;
      doc) src=/usr/share/doc; filter=() ;;
      lib) src=/usr/lib/x86_64-linux-gnu; filter=(-maxdepth 1 -name '*.so*') ;;
    esac
    # Regular files in a stable order, each that still fits the budget; names with spaces stay whole.
    (cd "$src" && find . "${filter[@]}" -type f -size +0 -readable -printf '%s %p\n' 2>/dev/null) | sort -k2 |
      awk -v limit=$((mib << 20)) 'total + $1 <= limit { total += $1; sub(/^[0-9]+ /, ""); print }' \
        > "files-$name.txt"
    mkdir -p "$TREE/$name"
    tar -C "$src" -cf - --verbatim-files-from -T "$WORK/files-$name.txt" 2>/dev/null | tar -xf - -C "$TREE/$name" || true
  done
fi
python3 "$TOOL" manifest "$TREE" manifest.txt
TOTAL=$(wc -l < manifest.txt)
TREE_BYTES=$(awk '{s += $1} END {printf "%d", s}' manifest.txt)
PARENT=$(dirname "$TREE") BASE=$(basename "$TREE")

# ---- the archives ------------------------------------------------------------------------------------------------
printf 'bench-secret\n' > password.txt
now() { echo "$EPOCHREALTIME"; }
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }
declare -A CREATE_S

make_qarc() {
  local kind=$1; shift
  mkdir -p "pristine/$kind"
  local t; t=$(now)
  "${PIN[@]}" "$QARC" create -q -o "pristine/$kind/x.qarc" "$@" "$TREE" > "create-$kind.log" 2>&1 ||
    { echo "qarc create ($kind) failed:" >&2; cat "create-$kind.log" >&2; exit 1; }
  CREATE_S[$kind]=$(since "$t")
}
make_qarc per-file -fl 10
make_qarc gc -fl 10 -gc
make_qarc sealed -fl 10 --password-file "$WORK/password.txt"
make_qarc split -fl 10 --split "$SPLIT"

mkdir -p pristine/tar+par2 pristine/pieces
t=$(now)
tar -C "$PARENT" -cf - "$BASE" | "${PIN[@]}" zstd -q -3 -T1 -o pristine/tar+par2/x.tar.zst
(cd pristine/tar+par2 && "${PIN[@]}" par2 create -q -q -r10 x.par2 x.tar.zst)
CREATE_S[tar+par2]=$(since "$t")
SPLIT_BYTES=$(python3 - "$SPLIT" <<'PY'
import re, sys
m = re.fullmatch(r"([0-9.]+)\s*([mMgG])(i?[bB])?", sys.argv[1])
if not m: raise SystemExit(f"--split {sys.argv[1]}: a number and M, MB, MiB, G, GB or GiB")
print(int(float(m.group(1)) * (1 << (20 if m.group(2) in "mM" else 30))))
PY
)
t=$(now)
(cd pristine/pieces && split -b "$SPLIT_BYTES" -d -a 3 ../tar+par2/x.tar.zst x.tar.zst. &&
  "${PIN[@]}" par2 create -q -q -r10 x.par2 x.tar.zst.*)
CREATE_S[pieces]=$(since "$t")

# Split sets may carry recovery files of their own (newer builds); without them their repair covers the index
# container only.
SPLIT_PARITY=yes
split_test=$("$QARC" test "pristine/split/x.qarc" 2>&1 || true)
if ! grep -q "^Testing split set:" <<< "$split_test" && grep -q "^Data parity: none" <<< "$split_test"; then
  SPLIT_PARITY=no
fi
read -r idx_off idx_len pf_size < <(python3 "$TOOL" index pristine/per-file/x.qarc)
INDEX_AT=$(awk -v o="$idx_off" -v l="$idx_len" -v s="$pf_size" 'BEGIN { printf "%.9f", (o + l / 2) / s }')

stored_bytes() { du -cb --apparent-size "pristine/$1"/* | tail -n 1 | cut -f1; }
ANCHOR_BYTES=$(stored_bytes tar+par2)
TARZST_BYTES=$(stat -c %s pristine/tar+par2/x.tar.zst)

echo "# Damage bench: $("$QARC" --version 2>&1 | head -n 1) -fl 10 beside tar | zstd -3 + par2 -r10"
echo
echo "Tree: $TOTAL files, $TREE_BYTES bytes ($TREE). Seed $SEED, split size $SPLIT, ${PIN[*]:-no CPU pinning}."
[[ $SPLIT_PARITY == yes ]] || echo "Split sets of this qarc carry no parity for their data blocks: their rows say \"no parity\"."
echo
echo "## Overheads"
echo
echo "| archive | files | bytes | vs .tar.zst | vs .tar.zst + par2 | create s |"
echo "|---|---:|---:|---:|---:|---:|"
for kind in per-file gc sealed split tar+par2 pieces; do
  b=$(stored_bytes "$kind")
  n=$(find "pristine/$kind" -type f | wc -l)
  awk -v k="$kind" -v n="$n" -v b="$b" -v z="$TARZST_BYTES" -v a="$ANCHOR_BYTES" -v s="${CREATE_S[$kind]}" \
    'BEGIN { printf "| %s | %d | %d | %+.1f %% | %+.1f %% | %s |\n", k, n, b, (b / z - 1) * 100, (b / a - 1) * 100, s }'
done
echo

# ---- the cases ---------------------------------------------------------------------------------------------------
PATTERNS=(rot100 rot1000 rot5000 rot20000 rot50000 sect0.5 sect2 sect8 burst1 burst4 burst12 head64k tail64k index4k)
BLOCK_PATTERNS=(blockdel blockburst blockboth)
ROWS=$WORK/rows.tsv
FAULTS=$WORK/faults.txt
: > "$ROWS"
: > "$FAULTS"

# timed LOG CMD...: runs CMD with the time limit; sets RC and SECS.
timed() {
  local log=$1; shift
  local t; t=$(now)
  set +e
  timeout "$LIMIT" "$@" >> "$log" 2>&1
  RC=$?
  set -e
  SECS=$(since "$t")
}

fault() { echo "- $*" >> "$FAULTS"; }

# A command's ending that is a fault in itself: killed by a signal, or stopped by the time limit.
check_end() {
  local what=$1 rc=$2 repro=$3
  if [[ $rc == 124 ]]; then fault "$what: no end within ${LIMIT} s. Reproduce: $repro"
  elif (( rc > 128 )); then fault "$what: killed by signal $((rc - 128)). Reproduce: $repro"
  fi
}

pw_args() { if [[ $1 == sealed ]]; then echo "--password-file $WORK/password.txt"; fi; }

# extract_anchor LOG DIR DEST: the .tar.zst of DIR, or the pieces there are, through zstd -d | tar -x, timed.
extract_anchor() {
  mkdir -p "$3"
  timed "$1" bash -c 'cat "$1"/x.tar.zst* | "${@:3}" zstd -d -q -c 2>/dev/null | tar -x -C "$2" 2>/dev/null' _ \
    "$2" "$3" "${PIN[@]}"
}

run_case() {
  local pattern=$1 kind=$2
  local c=$WORK/case
  rm -rf "$c"
  mkdir -p "$c/dmg" "$c/rep"
  cp --reflink=auto "pristine/$kind"/* "$c/dmg/"
  python3 "$TOOL" damage "$c/dmg" "$pattern" "$SEED" "$INDEX_AT"
  local log=$c/log.txt outcome secs1 secs2 src shown pw wrote=0
  pw=$(pw_args "$kind")
  if [[ $kind == tar+par2 || $kind == pieces ]]; then
    cp "$c/dmg"/* "$c/rep/"
    timed "$log" bash -c "cd '$c/rep' && ${PIN[*]} par2 repair -q x.par2"
    check_end "par2 repair ($pattern, $kind)" "$RC" "par2 repair x.par2"
    if [[ $RC != 0 ]]; then outcome="failed ($RC)"
    elif grep -q "repair is not required" "$log"; then outcome="nothing to repair"
    else outcome=repaired
    fi
    rm -f "$c/rep"/*.1 "$c/rep"/*.par2
    secs1=$SECS
    extract_anchor "$log" "$c/rep" "$c/out1"
    secs1=$(awk -v a="$secs1" -v b="$SECS" 'BEGIN { printf "%.2f", a + b }')
    if [[ $outcome == repaired ]]; then
      for f in "pristine/$kind"/x.tar.zst*; do
        cmp -s "$f" "$c/rep/$(basename "$f")" || outcome="repaired, differs"
      done
    fi
    extract_anchor "$log" "$c/dmg" "$c/out2"
    secs2=$SECS
  else
    local repro_dmg="damage DIR $pattern"
    # shellcheck disable=SC2086
    timed "$log" "${PIN[@]}" "$QARC" repair $pw -o "$c/rep/x.qarc" "$c/dmg/x.qarc"
    check_end "qarc repair ($pattern, $kind)" "$RC" "$repro_dmg; qarc repair${pw:+ $pw} -o OUT DIR/x.qarc"
    secs1=$SECS
    if [[ -f $c/rep/x.qarc ]]; then
      outcome=repaired wrote=1
      cmp -s "pristine/$kind/x.qarc" "$c/rep/x.qarc" || outcome="repaired, differs"
      if [[ $outcome != repaired ]]; then
        fault "qarc repair ($pattern, $kind) wrote a copy that differs from the original container. Reproduce: $repro_dmg; qarc repair${pw:+ $pw} -o OUT DIR/x.qarc; cmp OUT ORIGINAL"
      fi
      src=$c/rep/x.qarc shown=OUT
      # A split set's repaired index container reads the data blocks beside it: those the repair did not write
      # are the damaged set's own.
      for b in "$c/dmg"/x.qarc?*; do
        [[ -e $b && ! -e $c/rep/$(basename "$b") ]] && ln "$b" "$c/rep/$(basename "$b")"
      done
    else
      src=$c/dmg/x.qarc shown=DIR/x.qarc
      if grep -q "^Nothing to repair" "$log"; then outcome="nothing to repair"
      elif grep -q "^Not repairable: the repaired copy does not pass the test" "$log"; then
        outcome="not repairable (copy failed)"
        fault "qarc repair ($pattern, $kind): the check found the damage repairable, the repaired copy failed its test ($(grep -m 1 "^Not repairable: " "$log" | sed 's/^Not repairable: the repaired copy does not pass the test (//; s/)\.$//')). Reproduce: $repro_dmg; qarc test${pw:+ $pw} DIR/x.qarc; qarc repair${pw:+ $pw} -o OUT DIR/x.qarc"
      elif grep -q "^Not repairable" "$log"; then outcome="not repairable"
      else outcome="failed ($RC)"
      fi
    fi
    if [[ $kind == split && $SPLIT_PARITY == no ]]; then outcome="no parity; $outcome"; fi
    # shellcheck disable=SC2086
    timed "$log" "${PIN[@]}" "$QARC" extract -q $pw -o "$c/out1" "$src"
    check_end "qarc extract after repair ($pattern, $kind)" "$RC" "$repro_dmg; qarc extract${pw:+ $pw} -o DEST $shown"
    local rc1=$RC
    secs1=$(awk -v a="$secs1" -v b="$SECS" 'BEGIN { printf "%.2f", a + b }')
    # shellcheck disable=SC2086
    timed "$log" "${PIN[@]}" "$QARC" extract -q $pw -o "$c/out2" "$c/dmg/x.qarc"
    check_end "qarc extract ($pattern, $kind)" "$RC" "$repro_dmg; qarc extract${pw:+ $pw} -o DEST DIR/x.qarc"
    local rc2=$RC
    secs2=$SECS
    # Nothing back although the index could be rebuilt: the repair gave up on damage elsewhere and wrote nothing.
    if [[ $wrote == 0 && $outcome == *"not repairable"* && -z $(find "$c/out2" -type f -print -quit 2>/dev/null) ]]; then
      local tested
      # shellcheck disable=SC2086
      tested=$("$QARC" test $pw "$c/dmg/x.qarc" 2>&1 || true)
      if grep -q "^Index: damaged .*repairable$" <<< "$tested"; then
        local why; why=$(grep -m 1 "^Not repairable: " "$log" | sed 's/^Not repairable: //; s/\.$//')
        fault "qarc repair ($pattern, $kind) wrote nothing ($why) although \`qarc test\` finds the index repairable; no file came back. Reproduce: $repro_dmg; qarc test${pw:+ $pw} DIR/x.qarc; qarc repair${pw:+ $pw} -o OUT DIR/x.qarc; qarc extract${pw:+ $pw} -o DEST DIR/x.qarc"
      fi
    fi
  fi
  local e1 w1 e2 w2
  read -r e1 w1 _ < <(python3 "$TOOL" count manifest.txt "$c/out1")
  read -r e2 w2 _ < <(python3 "$TOOL" count manifest.txt "$c/out2")
  if [[ $kind != tar+par2 && $kind != pieces ]]; then
    local r="damage DIR $pattern; qarc extract${pw:+ $pw} -o DEST"
    (( w1 == 0 )) || fault "qarc extract after repair ($pattern, $kind): $w1 file(s) restored with wrong bytes. Reproduce: $r $shown"
    (( w2 == 0 )) || fault "qarc extract ($pattern, $kind): $w2 file(s) restored with wrong bytes. Reproduce: $r DIR/x.qarc"
    [[ $rc1 != 0 || $e1 == "$TOTAL" ]] ||
      fault "qarc extract after repair ($pattern, $kind) exited 0 with $e1 of $TOTAL files back. Reproduce: $r $shown"
    [[ $rc2 != 0 || $e2 == "$TOTAL" ]] ||
      fault "qarc extract ($pattern, $kind) exited 0 with $e2 of $TOTAL files back. Reproduce: $r DIR/x.qarc"
    [[ $wrote == 0 || $e1 == "$TOTAL" ]] ||
      fault "qarc repair ($pattern, $kind) reported a repair, yet $e1 of $TOTAL files came back from the copy. Reproduce: $r $shown"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$pattern" "$kind" "$outcome" "$e1" "$w1" "$secs1" "$e2" "$w2" "$secs2" >> "$ROWS"
  if [[ $KEEP == 1 ]]; then rm -rf "$WORK/cases/$pattern-$kind"; mkdir -p "$WORK/cases"; mv "$c" "$WORK/cases/$pattern-$kind"
  else rm -rf "$c"; fi
}

start=$(now)
for pattern in "${PATTERNS[@]}"; do
  for kind in per-file gc sealed split tar+par2; do run_case "$pattern" "$kind"; done
  echo "  $pattern done ($(since "$start") s)" >&2
done
for pattern in "${BLOCK_PATTERNS[@]}"; do
  for kind in split pieces; do run_case "$pattern" "$kind"; done
  echo "  $pattern done ($(since "$start") s)" >&2
done

# ---- the tables --------------------------------------------------------------------------------------------------
echo "## Files back byte-exact (of $TOTAL): after repair / extracted as is"
echo
echo "| pattern | per-file | gc | sealed | split | tar+par2 | pieces |"
echo "|---|---|---|---|---|---|---|"
awk -F'\t' '
  { key = $1 SUBSEP $2; cell[key] = $4 " / " $7; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  END {
    split("per-file gc sealed split tar+par2 pieces", kinds, " ")
    for (i = 1; i <= n; i++) {
      line = "| " order[i]
      for (k = 1; k <= 6; k++) { key = order[i] SUBSEP kinds[k]; line = line " | " ((key in cell) ? cell[key] : "–") }
      print line " |"
    }
  }' "$ROWS"
echo
echo "## Every case"
echo
echo "| pattern | archive | repair | repair+extract: exact | wrong | s | extract as is: exact | wrong | s |"
echo "|---|---|---|---:|---:|---:|---:|---:|---:|"
awk -F'\t' -v t="$TOTAL" '{ printf "| %s | %s | %s | %d/%d | %d | %s | %d/%d | %d | %s |\n", $1, $2, $3, $4, t, $5, $6, $7, t, $8, $9 }' "$ROWS"
echo
echo "Patterns: rotN = N bytes flipped; sectP = 4 KiB sectors zeroed, P % in all; burstP = P % random bytes in one"
echo "run; head64k/tail64k = the first/last 64 KiB of the archive file zeroed; index4k = 4 KiB of random bytes in the"
echo "middle of qarc's index block (tar+par2: the same relative place, $INDEX_AT); blockdel/blockburst/blockboth ="
echo "the middle data block (piece) deleted, 64 KiB of random bytes in the one before it, both. The random patterns"
echo "also hit the recovery files (par2 files, parity in the container) at their share of the stored bytes."
echo
echo "## Faults seen"
echo
if [[ -s $FAULTS ]]; then
  echo "\"damage DIR PATTERN\": \`bench/damage_tool.py damage DIR PATTERN $SEED $INDEX_AT\` on a directory holding a copy"
  echo "of the archive's files (made with the options above; with --keep the damaged copy of each case stays in"
  echo "cases/PATTERN-ARCHIVE/dmg)."
  echo
  cat "$FAULTS"
else
  echo "None."
fi
echo
echo "Run time of the cases: $(since "$start") s."
[[ $KEEP == 0 ]] || echo "Work directory kept: $WORK (damaged copies and logs under cases/)"
