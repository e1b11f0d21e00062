#!/usr/bin/env bash
# Builds MENDKIT and the corpora, then measures mendpack/mendkit and CrcFile against their
# peers side by side and prints one table. See bench/README.md.
#
#   bench/run.sh [WORK]      WORK (or $BENCH_WORK) holds corpora and results; default bench/work
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=${1:-${BENCH_WORK:-$here/work}}
build=${MENDKIT_BUILD_DIR:-$root/build}

MENDKIT_EXTRA_PACKAGES="zip unzip zstd gzip tar time zlib1g-dev python3" "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMENDKIT_TESTS=ON >/dev/null
cmake --build "$build" >/dev/null

mkdir -p "$work/bin"
cp "$build/pack/mendpack" "$build/tool/mendkit" "$work/bin/"
${CXX:-g++} -std=c++20 -O2 -Wall -Wextra -Wconversion -Wshadow \
    -I"$root/compress" -I"$root/archive" -I"$root/platform" \
    "$here/crcbench.cc" "$here/zlibcrc.cc" \
    "$build/archive/libmk_archive.a" "$build/compress/libmk_compress.a" \
    "$build/platform/libmk_platform.a" -lzstd -lz -o "$work/bin/crcbench"
${CXX:-g++} -std=c++20 -O2 -Wall -Wextra -Wconversion -Wshadow "$here/levels.cc" -lzstd \
    -o "$work/bin/levels"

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
