#!/usr/bin/env bash
# Builds everything twice and runs every test in both builds:
#  - with the sanitizers (AddressSanitizer + UndefinedBehaviorSanitizer),
#  - optimised, warnings as errors, benchmarks included, so code only the optimiser
#    reasons about (and code only the benchmarks use) is checked too.
# Extra arguments go to both ctest runs (for example -L zun).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QOV_TEST_BUILD:-build-test}
release=${QOV_RELEASE_BUILD:-build-release}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_SANITIZE=ON >/dev/null
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_WERROR=ON -DQOV_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs"
cmake --build "$release" -j"$jobs"

status=0
echo "== tests, sanitized build"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd "$build" && ctest --output-on-failure -j"$jobs" "$@"
) || status=1
echo "== tests, optimised build"
(cd "$release" && ctest --output-on-failure -j"$jobs" "$@") || status=1
exit $status
