#!/usr/bin/env bash
# Builds MENDKIT and the corpora, then measures mendpack/mendkit and CrcFile against their
# peers side by side and prints one table. See bench/README.md.
#
#   bench/run.sh [WORK]      WORK (or $BENCH_WORK) holds corpora and results; default bench/scratch
set -euo pipefail
source "$(dirname "$0")/common.sh" "$@"

bench_build "zip unzip zstd gzip tar time zlib1g-dev python3" mendkit mendpack crcbench levels

python3 "$here/bench.py" corpus "$work"

{
    bench_machine
    echo
    echo "Tools: $(zip -v | sed -n 2p | sed 's/^ *//;s/ by.*//;s/,$//'); $(unzip -v | head -1 | cut -d' ' -f1-2);" \
         "$(zstd --version | sed 's/^\*\*\* //;s/,.*//'); $(tar --version | head -1); $(gzip --version | head -1)"
    echo
} > "$work/machine.txt"
cat "$work/machine.txt"
python3 "$here/bench.py" run "$work" "$work/bin"
jobs=${BENCH_JOBS:-archive crc}
cat "$work/machine.txt" "$work/results-${jobs// /-}.md" > "$work/report.md"
echo "written: $work/report.md"
