#!/usr/bin/env bash
# Builds MENDKIT and the corpora, then measures mendpack/mendkit and CrcFile against their
# peers side by side and prints one table. See bench/README.md.
#
#   bench/run.sh [WORK]      WORK (or $BENCH_WORK) holds corpora and results; default bench/scratch
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=${1:-${BENCH_WORK:-$here/scratch}}
build=${MENDKIT_BENCH_BUILD_DIR:-$root/build-bench}

MENDKIT_EXTRA_PACKAGES="zip unzip zstd gzip tar time zlib1g-dev python3" "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMENDKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target mendkit mendpack crcbench levels >/dev/null

mkdir -p "$work/bin"
cp "$build/pack/mendpack" "$build/tool/mendkit" "$build/bench/crcbench" "$build/bench/levels" \
    "$work/bin/"

python3 "$here/bench.py" corpus "$work"

{
    echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'),"\
         "$(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo) RAM, $(uname -sr)"
    echo "Tools: $(zip -v | sed -n 2p | sed 's/^ *//;s/ by.*//;s/,$//'); $(unzip -v | head -1 | cut -d' ' -f1-2);" \
         "$(zstd --version | sed 's/^\*\*\* //;s/,.*//'); $(tar --version | head -1); $(gzip --version | head -1)"
    echo
} > "$work/machine.txt"
cat "$work/machine.txt"
python3 "$here/bench.py" run "$work" "$work/bin"
jobs=${BENCH_JOBS:-archive crc}
cat "$work/machine.txt" "$work/results-${jobs// /-}.md" > "$work/report.md"
echo "written: $work/report.md"
