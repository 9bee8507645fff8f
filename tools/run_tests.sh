#!/usr/bin/env bash
# Builds despeckle with its tests and runs the whole suite. Fails when a test
# fails or when no test ran at all. Three steps, each in its own build
# directory, the quick one first so that an ordinary failure shows at once:
#   1. build/           the unit and end-to-end tests
#   2. build-sanitize/  the same suite, tool and helper programs included,
#                       built with AddressSanitizer and UBSan (g++); any report
#                       fails the run (leaks too, where LeakSanitizer works)
#   3. build-fuzz/      the libFuzzer targets of tests/fuzz (clang), each run
#                       for DESPECKLE_FUZZ_SECONDS (default 60; 0 skips them)
#                       from its seed corpus
# DESPECKLE_JOBS=N limits the parallel build and test jobs. Fuzzing uses a
# fresh random seed every time, printed as "Seed:"; DESPECKLE_FUZZ_SEED=S
# repeats a run's sequence. An input that breaks a target is saved in
# build-fuzz/artifacts/ and reproduced with: build-fuzz/tests/fuzz/<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
despeckle_ensure_packages "${DESPECKLE_TEST_PACKAGES[@]}"

jobs=$(despeckle_jobs)
fuzz_seconds=${DESPECKLE_FUZZ_SECONDS:-60}

echo "== Unit and end-to-end tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

echo "== The same tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDESPECKLE_SANITIZE=ON -DDESPECKLE_BUILD_BENCH=OFF -DDESPECKLE_BUILD_PYTHON=OFF >/dev/null
cmake --build build-sanitize -j "$jobs"
# The tests run the sanitized tool, which inherits these settings.
asan_options="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
asan_options+=":detect_stack_use_after_return=1"
# LeakSanitizer cannot work everywhere (for example under ptrace); there it
# fails every program at exit, so leak checks are left out with a note.
if ! ASAN_OPTIONS=$asan_options build-sanitize/despeckle --version >/dev/null 2>&1; then
    echo "Note: LeakSanitizer does not work here; running without leak checks." >&2
    asan_options=${asan_options/detect_leaks=1/detect_leaks=0}
fi
export ASAN_OPTIONS=$asan_options
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"
unset ASAN_OPTIONS UBSAN_OPTIONS

if [ "$fuzz_seconds" -eq 0 ]; then
    echo "== Fuzzing skipped (DESPECKLE_FUZZ_SECONDS=0)"
    exit 0
fi
echo "== Fuzzing, ${fuzz_seconds} s per target"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DDESPECKLE_FUZZ=ON -DDESPECKLE_BUILD_TESTS=OFF -DDESPECKLE_BUILD_BENCH=OFF \
    -DDESPECKLE_BUILD_PYTHON=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target despeckle_fuzzers
mkdir -p build-fuzz/artifacts build-fuzz/logs
for corpus in tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    target=build-fuzz/tests/fuzz/fuzz-${name//_/-}
    # Inputs found along the way collect in build-fuzz/corpus, so that later
    # runs on this machine start from them; the seed corpus stays as it is.
    mkdir -p "build-fuzz/corpus/$name"
    log=build-fuzz/logs/$name.log
    case $name in
        command_line) max_len=1024 ;;
        stages) max_len=256 ;;  # a 6 x 6 image and its parameters
        *) max_len=4096 ;;
    esac
    if ! "$target" -max_total_time="$fuzz_seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 ${DESPECKLE_FUZZ_SEED:+-seed=$DESPECKLE_FUZZ_SEED} \
        -artifact_prefix="build-fuzz/artifacts/$name-" "build-fuzz/corpus/$name" "$corpus" \
        >"$log" 2>&1; then
        tail -n 60 "$log"
        echo "fuzz-${name//_/-} failed; its input is in build-fuzz/artifacts/ (log: $log)" >&2
        exit 1
    fi
    seed=$(sed -n 's/^INFO: Seed: //p' "$log")
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz-${name//_/-}: $runs executions, seed $seed, no failure"
done
