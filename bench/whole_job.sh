#!/bin/bash
# Whole job: create, extract and verify an archive of a large source tree with qovzun, beside
# zip -2 / unzip, tar + gzip, tar + zstd -3, tar + pigz and 7z -mx1 on the same tree. Prints the
# median seconds of REPS runs of each step, the archive sizes, and the ratios the goals are set in:
#   create (all cores) / tar + zstd -3      extract / tar + zstd -3
#   verify (-d) / unzip -t                   one core (taskset -c 0): create / zip -2
#   peak memory of create and extract on all cores (/usr/bin/time -v)
#   list of 100,000 small entries / tar -t on the tar of the same tree (MANY sets the count)
#   extract of those entries / tar -x of that tar
# Each extraction is checked against the tree once (diff -r), outside the timing.
#
# Usage: bench/whole_job.sh path/to/qovzun [source dirs...]
#   Default tree: drivers/net of Debian's linux-source-6.1 when that package is installed
#   (/usr/src/linux-source-6.1.tar.xz), else /usr/include.
# Environment: REPS (default 3), WORK (scratch parent, default $TMPDIR or /tmp).
# Peers (Debian 12, not needed by the build or CI):
#   apt-get install zstd pigz p7zip-full zip unzip time
# On a shared machine the figures are noisy: compare ratios from one run, not across runs.
set -euo pipefail
bin=$(realpath "$1")
shift
srcs=("$@")
reps=${REPS:-3}
work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/whole_job.XXXXXX")
trap 'rm -rf "$work"' EXIT
for tool in zstd pigz 7z zip unzip /usr/bin/time taskset python3; do
  command -v "$tool" > /dev/null || { echo "missing peer: $tool (see the notes at the top)" >&2; exit 2; }
done

# The tree: regular files and directories only (the tools treat links differently).
mkdir -p "$work/tree"
kernel=/usr/src/linux-source-6.1.tar.xz
if [ ${#srcs[@]} -eq 0 ] && [ -f "$kernel" ]; then
  tar -xJf "$kernel" -C "$work" --wildcards 'linux-source-6.1/drivers/net/*'
  mv "$work/linux-source-6.1/drivers/net" "$work/tree/net"
  rm -rf "$work/linux-source-6.1"
  label="drivers/net of linux-source-6.1"
else
  [ ${#srcs[@]} -eq 0 ] && srcs=(/usr/include)
  for s in "${srcs[@]}"; do
    cp -a "$s" "$work/tree/$(basename "$s")" 2>/dev/null || true
  done
  label="${srcs[*]}"
fi
find "$work/tree" -type l -delete
chmod -R u+rwX "$work/tree"
files=$(find "$work/tree" -type f | wc -l)
bytes=$(du -sb "$work/tree" | cut -f1)
cores=$(nproc)
echo "tree: $label -> $files files, $bytes bytes; $cores cores; $reps runs per step, median seconds"

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed CMD...: median wall seconds of REPS runs of a command line run in the tree.
timed() {
  local t=()
  for ((r = 0; r < reps; r++)); do
    rm -f "$A"
    sync
    local t0; t0=$(now)
    (cd "$work/tree" && A="$A" bash -c "$1") > /dev/null 2>&1
    local t1; t1=$(now)
    t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${t[@]}" | median
}

# run_tool NAME ARCHIVE CREATE-CMD EXTRACT-CMD [VERIFY-CMD]: create runs in the tree, extract in
# an empty directory, verify wherever; $A is the archive path.
declare -A ctime xtime vtime size
order=()
run_tool() {
  local name=$1 archive=$2 create=$3 extract=$4 verify=${5:-}
  A="$work/$archive"
  ctime[$name]=$(timed "$create")
  size[$name]=$(stat -c %s "$A")
  local x=() v=()
  for ((r = 0; r < reps; r++)); do
    rm -rf "$work/out"
    mkdir "$work/out"
    local t0; t0=$(now)
    (cd "$work/out" && A="$A" bash -c "$extract") > /dev/null 2>&1
    local t1; t1=$(now)
    x+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    if [ -n "$verify" ]; then
      t0=$(now)
      (cd "$work" && A="$A" bash -c "$verify") > /dev/null 2>&1
      t1=$(now)
      v+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    fi
  done
  if ! diff -r "$work/tree" "$work/out" > /dev/null 2>&1; then
    echo "$name: extracted tree differs from the original" >&2
  fi
  rm -rf "$work/out"
  xtime[$name]=$(printf '%s\n' "${x[@]}" | median)
  vtime[$name]=-
  [ -n "$verify" ] && vtime[$name]=$(printf '%s\n' "${v[@]}" | median)
  order+=("$name")
}

q=\"$bin\"
run_tool qovzun a.zun "$q -cf \"\$A\" -C . ." "$q -xf \"\$A\"" "$q -df \"\$A\""
run_tool "zip -2" a.zip 'zip -q -r -2 "$A" .' 'unzip -q "$A"' 'unzip -tq "$A"'
run_tool "tar+gzip" a.tgz 'tar -czf "$A" .' 'tar -xzf "$A"'
run_tool "tar+zstd-3" a.tzst 'tar -cf - . | zstd -q -3 -T0 -o "$A"' 'zstd -q -dc "$A" | tar -xf -'
run_tool "tar+pigz" a.tpz 'tar -cf - . | pigz -6 > "$A"' 'pigz -dc "$A" | tar -xf -'
run_tool "7z-mx1" a.7z '7z a -mx1 -bd "$A" . ' '7z x -bd "$A"'
A="$work/a.tar"
tar_only=$(timed 'tar -cf "$A" .')

# One core: create under taskset -c 0, qovzun beside zip -2.
A="$work/one.zun"
one_qov=$(timed "taskset -c 0 $q -cf \"\$A\" -C . .")
A="$work/one.zip"
one_zip=$(timed 'taskset -c 0 zip -q -r -2 "$A" .')

# Peak memory of create on all cores.
A="$work/mem.zun"
rm -f "$A"
peak_kib=$(cd "$work/tree" && /usr/bin/time -v "$bin" -cf "$A" -C . . 2>&1 >/dev/null |
           awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')

# Peak memory of extract on all cores.
rm -rf "$work/out" && mkdir "$work/out"
peak_x_kib=$(cd "$work/out" && /usr/bin/time -v "$bin" -xf "$work/a.zun" 2>&1 >/dev/null |
             awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
rm -rf "$work/out"

# Many small entries: list and extract beside tar on the same tree.
many=${MANY:-100000}
mkdir -p "$work/many"
python3 - "$work/many/m" "$many" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "w") as f:
        f.write("x" * (i % 64))
PY
(cd "$work/many" && "$bin" -cf "$work/m.zun" m > /dev/null && tar -cf "$work/m.tar" m)
rm -rf "$work/many"
list_one() {  # median seconds of REPS runs of a listing, its output to a file
  local t=()
  for ((r = 0; r < reps; r++)); do
    local t0; t0=$(now)
    bash -c "$1" > "$work/list.out" 2>&1
    local t1; t1=$(now)
    t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${t[@]}" | median
}
list_qov=$(list_one "\"$bin\" -tf \"$work/m.zun\"")
list_tar=$(list_one "tar -tf \"$work/m.tar\"")
list_tarv=$(list_one "tar -tvf \"$work/m.tar\"")
extract_many() {
  local t=()
  for ((r = 0; r < reps; r++)); do
    rm -rf "$work/mx" && mkdir "$work/mx"
    sync
    local t0; t0=$(now)
    (cd "$work/mx" && bash -c "$1") > /dev/null 2>&1
    local t1; t1=$(now)
    t+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  done
  rm -rf "$work/mx"
  printf '%s\n' "${t[@]}" | median
}
xmany_qov=$(extract_many "\"$bin\" -xf \"$work/m.zun\"")
xmany_tar=$(extract_many "tar -xf \"$work/m.tar\"")

printf '\n%-11s %9s %9s %9s %12s %7s\n' tool "create s" "extract s" "verify s" "size" "ratio"
for n in "${order[@]}"; do
  awk -v n="$n" -v c="${ctime[$n]}" -v x="${xtime[$n]}" -v v="${vtime[$n]}" -v s="${size[$n]}" -v b="$bytes" \
    'BEGIN { printf "%-11s %9.2f %9.2f %9s %12d %7.3f\n", n, c, x, (v == "-" ? "-" : sprintf("%.2f", v)), s, s / b }'
done
printf '%-11s %9.2f\n' "tar alone" "$tar_only"

echo
awk -v qc="${ctime[qovzun]}" -v zc="${ctime[tar+zstd-3]}" -v qx="${xtime[qovzun]}" -v zx="${xtime[tar+zstd-3]}" \
    -v qv="${vtime[qovzun]}" -v uv="${vtime[zip -2]}" -v oq="$one_qov" -v oz="$one_zip" \
    -v peak="$peak_kib" -v peakx="$peak_x_kib" -v cores="$cores" -v many="$many" \
    -v lq="$list_qov" -v lt="$list_tar" -v ltv="$list_tarv" -v xq="$xmany_qov" -v xt="$xmany_tar" 'BEGIN {
  printf "create (all cores) / tar + zstd -3:   %5.2f   (goal <= 1.0, moonshot 0.8)\n", qc / zc
  printf "extract / tar + zstd -3:              %5.2f   (goal <= 1.0)\n", qx / zx
  printf "verify (-d) / unzip -t:               %5.2f   (goal <= 0.3)\n", qv / uv
  printf "one core create / zip -2 (taskset):   %5.2f   (goal <= 0.9; %.2f s against %.2f s)\n", oq / oz, oq, oz
  printf "peak memory of create on %d cores:    %5.1f MiB (goal <= 64)\n", cores, peak / 1024
  printf "peak memory of extract on %d cores:   %5.1f MiB (goal <= 64)\n", cores, peakx / 1024
  printf "list of %d small entries / tar -t:  %5.2f   (goal <= 1.0; %.2f s against %.2f s)\n", many, lq / lt, lq, lt
  printf "the same / tar -tv (same details):    %5.2f   (%.2f s against %.2f s)\n", lq / ltv, lq, ltv
  printf "extract of them / tar -x:             %5.2f   (%.2f s against %.2f s)\n", xq / xt, xq, xt
}'
