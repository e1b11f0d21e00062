#!/usr/bin/env bash
# Makes the folders of the README's walk-through, so that its session can be replayed:
#
#   scripts/walkthrough.sh [DIR]
#
# DIR (default: a new folder in the temporary folder; a relative one is taken from where the
# script is run) gets app-1.0, app-1.1 and app-2.0, three
# releases of a small application with the dates the README shows, installed (a copy of
# app-1.1, the installation to patch) and prefix/ with mendkit and mendpack installed. The
# last lines printed set up a shell to follow the README from there.
set -euo pipefail
# DIR is taken from where the script is run, before it goes to the clone to build.
dir=${1:-$(mktemp -d "${TMPDIR:-/tmp}/mendkit-walkthrough.XXXXXX")}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${MENDKIT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel --target mendkit mendpack >/dev/null

for sample in app-1.0 app-1.1 app-2.0 installed; do
    if [[ -e $dir/$sample ]]; then
        echo "walkthrough.sh: $dir/$sample exists; give a new or empty folder" >&2
        exit 1
    fi
done
cmake --install "$build" --prefix "$dir/prefix" >/dev/null

cd "$dir"
export TZ=UTC
mkdir app-1.0 app-1.1 app-2.0
printf 'app 1.0\n' >app-1.0/APP.EXE
printf 'app 1.1\n' >app-1.1/APP.EXE
printf 'colour=blue\n' | tee app-1.0/SETTINGS.INI >app-1.1/SETTINGS.INI
touch -d '2024-05-01 12:00:00' app-1.0/* app-1.1/*
printf 'app 2.0\n' >app-2.0/APP.EXE
printf 'colour=green\n' >app-2.0/SETTINGS.INI
printf 'new in version 2.0\n' >app-2.0/NEWS.TXT
touch -d '2025-03-14 09:26:52' app-2.0/*
chmod 0644 app-*/*
cp -a app-1.1 installed

echo "The walk-through's folders are in $dir:"
ls "$dir"
echo
echo "To follow the README's session from there:"
echo "  cd '$dir' && export PATH=\"\$PWD/prefix/bin:\$PATH\" TZ=UTC"
