#!/usr/bin/env bash
# Applies tree patches with mendkit against cp -a, tar.zst and rsync, every peer followed by
# sync (and shown without), and creates them against tar | zstd and zip; two tables.
# See bench/README.md.
#
#   bench/apply.sh [WORK]      WORK (or $BENCH_WORK) holds workloads and results; default bench/scratch
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=${1:-${BENCH_WORK:-$here/scratch}}
build=${MENDKIT_BENCH_BUILD_DIR:-$root/build-bench}

MENDKIT_EXTRA_PACKAGES="zip zstd tar time rsync eatmydata diffutils python3" "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMENDKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target mendkit mendpack >/dev/null

mkdir -p "$work/bin"
cp "$build/pack/mendpack" "$build/tool/mendkit" "$work/bin/"

python3 "$here/apply.py" corpus "$work" "$work/bin"

{
    echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'),"\
         "$(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo) RAM, $(uname -sr);"\
         "file system of the work folder: $(df -T "$work" | awk 'NR == 2 {print $2}')"
    echo "Tools: $(cp --version | head -1); $(tar --version | head -1);" \
         "$(zstd --version | sed 's/^\*\*\* //;s/,.*//'); $(rsync --version | head -1 | sed 's/  protocol.*//');" \
         "$(zip -v | sed -n 2p | sed 's/^ *//;s/ by.*//;s/,$//'); eatmydata $(dpkg-query -W -f='${Version}' eatmydata)"
    echo
} > "$work/apply-machine.txt"
cat "$work/apply-machine.txt"
python3 "$here/apply.py" run "$work" "$work/bin"
cat "$work/apply-machine.txt" "$work/apply.md" > "$work/apply-report.md"
echo "written: $work/apply-report.md"
