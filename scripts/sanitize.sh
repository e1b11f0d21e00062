#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer and UndefinedBehaviorSanitizer in its own
# build directory and runs it. Uses clang when it is there, else the default compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
MENDKIT_EXTRA_PACKAGES="clang libclang-rt-14-dev ${MENDKIT_EXTRA_PACKAGES:-}" scripts/deps.sh
build=${MENDKIT_SANITIZE_BUILD_DIR:-build-sanitize}
compiler=()
if command -v clang++ >/dev/null; then
    compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler[@]}" \
    -DMENDKIT_TESTS=ON -DMENDKIT_SANITIZE=ON
cmake --build "$build" --parallel
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
