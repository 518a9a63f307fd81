#!/bin/bash
# Whole job: create and extract an archive of a large source tree with qovzun, beside
# tar -czf / tar -xzf, zip -r -2 / unzip and tar --zstd on the same tree. Prints the median
# seconds of REPS runs of each step, the archive sizes, and every figure as a ratio to qovzun's.
# Each extraction is checked against the tree once (diff -r), outside the timing.
# Usage: bench/whole_job.sh path/to/qovzun [source dirs...]   (default /usr/include /usr/share/doc)
# Environment: REPS (default 3), WORK (scratch parent, default $TMPDIR or /tmp).
set -euo pipefail
bin=$(realpath "$1")
shift
srcs=("$@")
[ ${#srcs[@]} -eq 0 ] && srcs=(/usr/include /usr/share/doc)
reps=${REPS:-3}
work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/whole_job.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree: regular files and directories only (the tools treat links differently).
mkdir -p "$work/tree"
for s in "${srcs[@]}"; do
  cp -a "$s" "$work/tree/$(basename "$s")" 2>/dev/null || true
done
find "$work/tree" -type l -delete
chmod -R u+rwX "$work/tree"
files=$(find "$work/tree" -type f | wc -l)
bytes=$(du -sb "$work/tree" | cut -f1)
echo "tree: ${srcs[*]} -> $files files, $bytes bytes; $reps runs per step, median seconds"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run_tool NAME ARCHIVE CREATE-CMD EXTRACT-CMD: commands run in $work (create) and in an empty
# directory (extract); $A is the archive path.
declare -A ctime xtime size
order=()
run_tool() {
  local name=$1 archive=$2 create=$3 extract=$4
  local A="$work/$archive" c=() x=()
  for ((r = 0; r < reps; r++)); do
    rm -f "$A"
    sync
    local t0; t0=$(now)
    (cd "$work/tree" && A="$A" bash -c "$create") > /dev/null 2>&1
    local t1; t1=$(now)
    c+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    rm -rf "$work/out"
    mkdir "$work/out"
    t0=$(now)
    (cd "$work/out" && A="$A" bash -c "$extract") > /dev/null 2>&1
    t1=$(now)
    x+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  if ! diff -r "$work/tree" "$work/out" > /dev/null 2>&1; then
    echo "$name: extracted tree differs from the original" >&2
  fi
  rm -rf "$work/out"
  ctime[$name]=$(printf '%s\n' "${c[@]}" | median)
  xtime[$name]=$(printf '%s\n' "${x[@]}" | median)
  size[$name]=$(stat -c %s "$A")
  rm -f "$A"
  order+=("$name")
}

run_tool qovzun a.zun '"'"$bin"'" -cf "$A" -C . .' '"'"$bin"'" -xf "$A"'
run_tool "tar -z" a.tgz 'tar -czf "$A" .' 'tar -xzf "$A"'
run_tool "zip -2" a.zip 'zip -q -r -2 "$A" .' 'unzip -q "$A"'
run_tool "tar --zstd" a.tzst 'tar --zstd -cf "$A" .' 'tar --zstd -xf "$A"'

printf '%-11s %9s %9s %12s %7s | %12s %12s %12s\n' tool "create s" "extract s" "size" "ratio" \
  "create/qov" "extract/qov" "size/qov"
for n in "${order[@]}"; do
  awk -v n="$n" -v c="${ctime[$n]}" -v x="${xtime[$n]}" -v s="${size[$n]}" -v b="$bytes" \
      -v qc="${ctime[qovzun]}" -v qx="${xtime[qovzun]}" -v qs="${size[qovzun]}" \
    'BEGIN { printf "%-11s %9.2f %9.2f %12d %7.3f | %12.2f %12.2f %12.3f\n",
             n, c, x, s, s / b, c / qc, x / qx, s / qs }'
done
