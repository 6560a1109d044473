#!/usr/bin/env bash
# What a reader that knows no kinds makes of `create --preserve` archives: bench/plain_reader.py (the 17 record
# fields only, files in a shuffled order) must restore every regular file of a tree of every kind byte for byte, in
# each mode (per file, -gc, split). Prints what it made of each kind.
#
#   bench/plain_reader_check.sh [QARC]
set -euo pipefail
cd "$(dirname "$0")/.."
qarc=$(realpath "${1:-build/qarc}")
reader=$(realpath bench/plain_reader.py)
work=$(mktemp -d /tmp/qarc-plain-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p tree/sub tree/empty tree/private
echo contents > tree/file.txt
echo inner > tree/sub/inner
head -c 3000000 /dev/urandom > tree/sub/noise.bin
ln -s file.txt tree/to-file
ln -s sub tree/to-dir
ln -s /nowhere tree/dangling
ln tree/file.txt tree/sub/hard
ln tree/sub/noise.bin tree/noise-again.bin
chmod 0700 tree/private
echo s > tree/setuid && chmod 4755 tree/setuid
truncate -s 64M tree/sparse && printf data | dd of=tree/sparse bs=1 seek=1000000 conv=notrunc status=none

status=0
for mode in "" "-gc" "--split 1MB"; do
  rm -rf a.qarc* out && mkdir out
  # shellcheck disable=SC2086
  "$qarc" create --preserve -q $mode -o a.qarc tree >/dev/null
  python3 "$reader" a.qarc out > lines.txt
  while IFS= read -r -d '' f; do
    if ! cmp -s "$f" "out/$f"; then
      echo "plain reader, mode '$mode': $f differs or is missing" >&2
      status=1
    fi
  done < <(find tree -type f -print0)
  echo "mode '${mode:-per file}': every regular file byte-exact: $([ $status = 0 ] && echo yes || echo NO)"
  echo "  directories (ERROR, nothing made):" "$(grep -c '^ERROR' lines.txt)" "of" "$(find tree -type d | wc -l)"
  echo "  links became files holding the target: tree/to-file holds '$(cat out/tree/to-file)'," \
       "tree/dangling holds '$(cat out/tree/dangling)'"
  echo "  hard links became copies: tree/sub/hard $(cmp -s out/tree/sub/hard tree/file.txt && echo equal)"
  echo "  the sparse file came back dense: $(du -k out/tree/sparse | cut -f1) KiB on disk"
done
exit $status
