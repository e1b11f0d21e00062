#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each for SECONDS seconds (default 60) on a copy of its seed corpus.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# A long campaign: scripts/fuzz.sh 3600. Inputs that crash are left in the build directory
# (crash-*, leak-*, timeout-*, oom-*) and the script ends with status 1; add a reduced one to
# tests/data/bad/ (the patch reader's) or fuzz/corpus/TARGET/ so the replay test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
MENDKIT_EXTRA_PACKAGES="clang libclang-rt-14-dev ${MENDKIT_EXTRA_PACKAGES:-}" scripts/deps.sh

seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(patch_reader block roundtrip delta delta_stream signature journal)
build=${MENDKIT_FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DMENDKIT_FUZZ=ON -DMENDKIT_TESTS=OFF >/dev/null
cmake --build "$build" --parallel

declare -A max_len=([patch_reader]=300000 [block]=65900 [roundtrip]=4096 [delta]=140000 [delta_stream]=65536 [signature]=8192 [journal]=8192)
jobs=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
for t in "${targets[@]}"; do
    work="$build/run-$t"
    mkdir -p "$work/corpus"
    cp -n fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
    # The earlier writer's patches keep its block method among the inputs.
    [[ $t == patch_reader ]] && cp -n tests/data/bad/* tests/data/earlier/*.patch "$work/corpus/"
    echo "== fuzz_$t: $seconds s, $jobs jobs"
    rm -f "$work"/fuzz-*.log
    touch "$work/run-started"
    (cd "$work" && ../fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" \
        -timeout=20 -rss_limit_mb=2048 -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
        corpus >/dev/null 2>&1 || true)
    runs=$(cat "$work"/fuzz-*.log | awk '/^stat::number_of_executed_units:/ {s += $2} END {print s + 0}')
    echo "   $runs executions, corpus of $(ls "$work/corpus" | wc -l) inputs"
    # The inputs this run left (those of an earlier run in the same directory are not counted).
    found=$(find "$work" -maxdepth 1 -newer "$work/run-started" \( -name 'crash-*' -o -name 'leak-*' \
        -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    if (( found > 0 )); then
        grep -h -A3 -E 'fuzz target:|ERROR: (Address|Undefined|Leak)|SUMMARY' "$work"/fuzz-*.log | head -40 >&2 || true
        echo "fuzz_$t found a problem; the input and logs are in $work" >&2
        status=1
    fi
done
exit "${status:-0}"
