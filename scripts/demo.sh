#!/usr/bin/env bash
# Installs what is missing, builds the program and shows its main job on a
# sample tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)"
build/qovzun
