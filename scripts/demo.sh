#!/usr/bin/env bash
# Builds the tools and shows the main job: a patch made for a sample installation with
# mendpack, then applied to it with mendkit.
#
#   scripts/demo.sh [--keep]
#
# The demo works in a new temporary folder, removed at the end unless --keep is given; either
# way the last line says where it was.
set -euo pipefail
keep=false
case "${1:-}" in
    --keep) keep=true ;;
    "") ;;
    *)
        echo "usage: scripts/demo.sh [--keep]" >&2
        exit 2
        ;;
esac
cd "$(dirname "$0")/.."
top=$PWD
scripts/deps.sh
build=${MENDKIT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel --target mendkit mendpack >/dev/null
mendkit=$top/$build/tool/mendkit
mendpack=$top/$build/pack/mendpack

demo=$(mktemp -d "${TMPDIR:-/tmp}/mendkit-demo.XXXXXX")
finish() {
    if $keep; then
        echo
        echo "The demo's folder is kept: $demo"
    else
        rm -rf "$demo"
        echo
        echo "The demo's folder $demo is removed; scripts/demo.sh --keep keeps it."
    fi
}
trap finish EXIT
cd "$demo"
export TZ=UTC

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }

# Version 1.0 is installed; version 1.1 changes the program and its notes and adds a file.
mkdir installed release
printf 'SAMPLE 1.0\n%.0s' {1..2000} >installed/sample.exe
printf 'Sample 1.0 release notes\n' >installed/notes.txt
touch -d '2024-03-01 09:00:00' installed/*
printf 'SAMPLE 1.1\n%.0s' {1..3000} >release/sample.exe
printf 'Sample 1.1 release notes\nFixed the frobnicator.\n' >release/notes.txt
head -c 150000 /dev/urandom >release/sample.dat
chmod 0755 installed/sample.exe release/sample.exe
chmod 0444 release/notes.txt
touch -d '2025-06-15 14:30:00' release/*
cp -a installed copy-of-installed

echo "A sample installation of version 1.0 in $demo/installed:"
step ls -l installed
(cd installed && ls -l --time-style=long-iso)

# The patch accepts the installed sample.exe (its CRC-32 goes into the header).
step "cd installed && mendpack patch -b -o ../update.pat -r sample.exe ../release/sample.exe ../release/notes.txt ../release/sample.dat"
(cd installed && "$mendpack" patch -b -o ../update.pat -r sample.exe \
    ../release/sample.exe ../release/notes.txt ../release/sample.dat)
ls -l --time-style=long-iso update.pat

step "cd installed && mendkit ../update.pat"
set +e
(cd installed && "$mendkit" ../update.pat)
status=$?
set -e
echo "exit status $status"

step ls -l installed
(cd installed && ls -l --time-style=long-iso)
for f in sample.exe notes.txt sample.dat; do
    cmp -s "installed/$f" "release/$f" && echo "installed/$f is identical to release/$f"
done

step "cd installed && mendkit ../update.pat   # once more: the installation is 1.1 now"
set +e
(cd installed && "$mendkit" ../update.pat)
echo "exit status $?"
step "head -c 3000 update.pat > cut.pat && cd copy-of-installed && mendkit ../cut.pat"
head -c 3000 update.pat >cut.pat
(cd copy-of-installed && "$mendkit" ../cut.pat)
echo "exit status $?"
set -e
(cd copy-of-installed && ls -l --time-style=long-iso)
