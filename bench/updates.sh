#!/usr/bin/env bash
# Update patches of MENDKIT against bsdiff, xdelta3, zstd --patch-from and tar with zstd on pairs
# of releases fetched from the npm registry and on constructed pairs, side by side, one table.
# See bench/README.md.
#
#   bench/updates.sh [WORK]      WORK (or $BENCH_WORK) holds corpus and results; default bench/scratch
set -euo pipefail
source "$(dirname "$0")/common.sh" "$@"

# npm from Debian unless the machine has one already (a Node.js install brings its own).
peers="bsdiff xdelta3 zstd tar time python3"
command -v npm >/dev/null || peers="$peers npm"
bench_build "$peers" mendkit mendpack deltabench

python3 "$here/updates.py" corpus "$work"
{
    bench_machine
    echo
    echo "Tools: bsdiff $(dpkg-query -W -f='${Version}' bsdiff); xdelta3 $(dpkg-query -W -f='${Version}' xdelta3);" \
         "$(zstd --version | sed 's/^\*\*\* //;s/,.*//'); $(tar --version | head -1)"
    echo "Build: commit $(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- . ':!bench' || echo ' with changes')"
    echo
} > "$work/updates-machine.txt"
cat "$work/updates-machine.txt"
python3 "$here/updates.py" run "$work" "$work/bin"
cat "$work/updates-machine.txt" "$work/updates.md" > "$work/updates-report.md"
echo "written: $work/updates-report.md"
