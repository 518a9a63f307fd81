#!/usr/bin/env bash
# Builds three trees and runs the tests in each:
#  - with the sanitizers (AddressSanitizer + UndefinedBehaviorSanitizer): every test,
#  - optimised, warnings as errors, benchmarks included, so code only the optimiser
#    reasons about (and code only the benchmarks use) is checked too: every test,
#  - with ThreadSanitizer: only the program, the crypto library and the tests of the
#    labels whose code or tests run on several threads (zun, cli, legacy, base, cs,
#    ni, qssl); a data race fails the run.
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
exit $status
