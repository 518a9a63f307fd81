#!/usr/bin/env bash
# Installs what is missing, builds the program and shows its main job on a
# sample tree: create an archive, list it, verify it, extract it and compare
# the extracted tree with the original.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
zun=$PWD/build/qovzun

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sample/docs/notes" "$work/sample/src" "$work/out"
cp README.md "$work/sample/docs/"
cp -r src/ins/zun/. "$work/sample/src/"
printf 'first line\nsecond line\n' >"$work/sample/docs/notes/todo.txt"
head -c 200000 /dev/urandom >"$work/sample/random.bin"
: >"$work/sample/empty"

set -x
"$zun" -cvnf "$work/sample.zun" -C "$work/sample" .
"$zun" -tvf "$work/sample.zun"
"$zun" -dvf "$work/sample.zun"
"$zun" -xvf "$work/sample.zun" -R "$work/out"
diff -r "$work/sample" "$work/out"
{ set +x; } 2>/dev/null
echo "demo: the extracted tree matches the original"
