#!/usr/bin/env bash
# Applies tree patches with mendkit against cp -a, tar.zst and rsync, every peer followed by
# sync (and shown without), and creates them against tar | zstd and zip; two tables.
# See bench/README.md.
#
#   bench/apply.sh [WORK]      WORK (or $BENCH_WORK) holds workloads and results; default bench/scratch
set -euo pipefail
source "$(dirname "$0")/common.sh" "$@"

bench_build "zip zstd tar time rsync eatmydata diffutils python3" mendkit mendpack

python3 "$here/apply.py" corpus "$work" "$work/bin"

{
    bench_machine
    echo "; file system of the work folder: $(df -T "$work" | awk 'NR == 2 {print $2}')"
    echo "Tools: $(cp --version | head -1); $(tar --version | head -1);" \
         "$(zstd --version | sed 's/^\*\*\* //;s/,.*//'); $(rsync --version | head -1 | sed 's/  protocol.*//');" \
         "$(zip -v | sed -n 2p | sed 's/^ *//;s/ by.*//;s/,$//'); eatmydata $(dpkg-query -W -f='${Version}' eatmydata)"
    echo
} > "$work/apply-machine.txt"
cat "$work/apply-machine.txt"
python3 "$here/apply.py" run "$work" "$work/bin"
cat "$work/apply-machine.txt" "$work/apply.md" > "$work/apply-report.md"
echo "written: $work/apply-report.md"
