#!/usr/bin/env bash
# Builds four trees and runs the tests in each:
#  - with the sanitizers (AddressSanitizer + UndefinedBehaviorSanitizer): every test,
#  - optimised, warnings as errors, benchmarks included, so code only the optimiser
#    reasons about (and code only the benchmarks use) is checked too: every test,
#  - with ThreadSanitizer: only the program, the crypto library and the tests of the
#    labels whose code or tests run on several threads (zun, cli, legacy, base, cs,
#    ni, qssl); a data race fails the run,
#  - with clang, only the libFuzzer targets: each runs a few seconds from its seeds; the
#    test sources are read by clang without generating code.
# Extra arguments go to the first two ctest runs (for example -L zun).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${QOV_TEST_BUILD:-build-test}
release=${QOV_RELEASE_BUILD:-build-release}
tsan=${QOV_TSAN_BUILD:-build-tsan}
tsan_labels="zun|cli|legacy|base|cs|ni|qssl"
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_SANITIZE=ON >/dev/null
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOV_WERROR=ON -DQOV_BENCH=ON >/dev/null
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOV_TSAN=ON >/dev/null
cmake --build "$build" -j"$jobs"
cmake --build "$release" -j"$jobs"
# What the labels' tests run: the tool, the crypto library, the test programs and the
# seed replays of the readers (labelled with their subsystem as well as fuzz).
cmake --build "$tsan" -j"$jobs" --target qovzun qovcrypto test_zun test_cli test_legacy \
  test_base test_cs test_ni test_qssl \
  replay_fuzz_zun_archive replay_fuzz_zun_list replay_fuzz_cs_lzh replay_fuzz_cs_lzc replay_fuzz_cs_blockcrc \
  replay_fuzz_ni_frame replay_fuzz_ni_ctl replay_fuzz_ni_route replay_fuzz_qssl_hello replay_fuzz_qssl_client

status=0
echo "== tests, sanitized build"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd "$build" && ctest --output-on-failure -j"$jobs" "$@"
) || status=1
echo "== tests, optimised build"
(cd "$release" && ctest --output-on-failure -j"$jobs" "$@") || status=1
echo "== tests, ThreadSanitizer build (-L \"$tsan_labels\")"
(
  # A reported race ends the test program with a failure, also in the children it runs.
  export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
  cd "$tsan" && ctest --output-on-failure -j"$jobs" -L "$tsan_labels"
) || status=1

# A fourth tree, of the libFuzzer targets: built with clang (so the documented -DQOV_FUZZ=ON build
# cannot break unseen), only the targets and what they link, and each target run for a few seconds
# from its seed corpus, as many at a time as there are cores. New inputs go to a scratch folder in
# the tree, never into fuzz/corpus; a crashing input is kept in the tree's fuzz-artifacts folder.
fuzz_smoke() {
  local tree=${QOV_FUZZ_BUILD:-build-fuzz}
  local seconds=${QOV_FUZZ_SECONDS:-4}
  local root src name run failed=0
  local names=()
  root=$(pwd)
  # (Called in a condition, where set -e does not act: each failure returns itself.)
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQOV_FUZZ=ON -DQOV_TESTS=ON >/dev/null || return 1
  cmake --build "$tree" -j"$jobs" --target fuzz_targets || return 1
  # The test programs belong to that build too: clang reads each of their sources without
  # generating code (after the tests' precompiled header), so a construct only clang refuses
  # shows here at a fraction of what building them would cost.
  cmake --build "$tree" -j"$jobs" --target qov_gtest_pch || return 1
  python3 scripts/syntax_check.py "$tree" "$jobs" || return 1
  tree=$(cd "$tree" && pwd)
  rm -rf "$tree/fuzz-run"
  mkdir -p "$tree/fuzz-run" "$tree/fuzz-artifacts"
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    names+=("$name")
    run="$tree/fuzz-run/$name"
    mkdir -p "$run"
    while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
    # -max_total_time bounds the run, -timeout a single input; leaks count as failures.
    (
      cd "$run" && "$tree/fuzz/$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$tree/fuzz-artifacts/$name-" "$run" "$root/fuzz/corpus/$name" >"$run.log" 2>&1
      echo $? >"$run.rc"
    ) &
  done
  wait
  for name in "${names[@]}"; do
    run="$tree/fuzz-run/$name"
    if [[ "$(cat "$run.rc" 2>/dev/null)" == 0 ]]; then
      echo "$name: $(grep -m1 -o 'number_of_executed_units: *[0-9]*' "$run.log" | grep -o '[0-9]*$') runs"
    else
      echo "$name: FAILED (log: $run.log)"
      tail -n 30 "$run.log"
      failed=1
    fi
  done
  return $failed
}
echo "== fuzz targets, clang (each ${QOV_FUZZ_SECONDS:-4} s)"
fuzz_smoke || status=1

exit $status
