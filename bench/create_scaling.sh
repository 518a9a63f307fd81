#!/bin/bash
# Whole-job scaling of the create command: archives trees of N, 2N and 4N small files and prints
# the seconds per thousand files for each, next to tar on the same trees. The per-file cost should
# stay flat as the tree grows (the walk, exclusion and self-check are linear in the file count).
# Usage: bench/create_scaling.sh path/to/qovzun [N]
set -euo pipefail
bin=$(realpath "$1")
n=${2:-12500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for count in "$n" $((2 * n)) $((4 * n)); do
  tree="$work/t$count"
  mkdir -p "$tree"
  (cd "$tree" && for ((d = 0; d < count / 100; d++)); do
     mkdir "d$d"
     for ((f = 0; f < 100; f++)); do echo "$d $f" > "d$d/f$f"; done
   done)
  start=$(date +%s.%N)
  (cd "$work" && "$bin" -cf "q$count.zun" "t$count" > /dev/null 2>&1)
  mid=$(date +%s.%N)
  (cd "$work" && tar -cf "t$count.tar" "t$count")
  end=$(date +%s.%N)
  awk -v c="$count" -v a="$start" -v b="$mid" -v e="$end" \
    'BEGIN { printf "%7d files: qovzun %.3f s/1000 files, tar %.3f s/1000 files, ratio %.2f\n",
             c, (b - a) * 1000 / c, (e - b) * 1000 / c, (b - a) / (e - b) }'
done
