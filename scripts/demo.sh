#!/usr/bin/env bash
# Builds the tools and shows their two jobs: a patch of whole files made for a sample
# installation with mendpack and applied to it with mendkit; then an update between two release
# folders made by mendpack diff (changed files as deltas, folders, a link, a removal), tested,
# applied and undone.
#
#   scripts/demo.sh [--keep]
#
# The demo works in a new temporary folder, removed at the end unless --keep is given; either
# way the last line says where it was. It ends with status 1 when a check fails.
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
failed=0
check() { # check WHAT COMMAND...: says whether COMMAND succeeded and remembers a failure
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failed=1
    fi
}
status_is() { # status_is EXPECTED ACTUAL: silent when they agree
    if [[ $2 -ne $1 ]]; then
        echo "FAILED: exit status $1 was expected"
        failed=1
    fi
}
apply() { # apply DIR PATCH: runs mendkit PATCH in DIR and prints its exit status, kept in $status
    set +e
    (cd "$1" && "$mendkit" "$2")
    status=$?
    set -e
    echo "exit status $status"
}
# Every path below DIR with its type, mode, modification time and link target, and every
# file's checksum: two folders alike in all of these print the same.
snapshot() {
    (cd "$1" && find . -printf '%p %y %m %T@ %l\n' | LC_ALL=C sort &&
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
}
same_tree() { [[ "$(snapshot "$1")" == "$(snapshot "$2")" ]]; }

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
apply installed ../update.pat

step ls -l installed
(cd installed && ls -l --time-style=long-iso)
status_is 0 "$status"
for f in sample.exe notes.txt sample.dat; do
    check "installed/$f is identical to release/$f" cmp -s "installed/$f" "release/$f"
done

step "cd installed && mendkit ../update.pat   # once more: the installation is 1.1 now"
apply installed ../update.pat
status_is 2 "$status"
step "head -c 3000 update.pat > cut.pat && cd copy-of-installed && mendkit ../cut.pat"
head -c 3000 update.pat >cut.pat
before=$(snapshot copy-of-installed)
apply copy-of-installed ../cut.pat
status_is 4 "$status"
(cd copy-of-installed && ls -l --time-style=long-iso)
check "copy-of-installed is unchanged" test "$(snapshot copy-of-installed)" == "$before"

# Part two: an update between two release folders. mendpack diff compares them and carries
# what changed: the program as a delta rebuilt from the installed one, the other files whole,
# the new folder and link, and the removal; mendkit applies it all or nothing.
mkdir -p update && cd update
mkdir -p sample-1.0/bin sample-1.0/doc
head -c 393216 "$mendkit" >sample-1.0/bin/sample
chmod 0755 sample-1.0/bin/sample
printf 'Sample 1.0 release notes\n' >sample-1.0/doc/notes.txt
printf 'How do I frobnicate? Ask the vendor.\n' >sample-1.0/doc/faq.txt
printf 'Licensed to whoever runs it.\n' >sample-1.0/LICENSE.txt
find sample-1.0 -exec touch -h -d '2024-03-01 09:00:00' {} +
cp -a sample-1.0 sample-1.1
(
    cd sample-1.1
    # A few bytes of the program change in two places; its size stays.
    printf '1.1' | dd of=bin/sample bs=1 seek=100000 conv=notrunc status=none
    printf 'frobnicator fixed' | dd of=bin/sample bs=1 seek=300000 conv=notrunc status=none
    printf 'Sample 1.1 release notes\nFixed the frobnicator.\n' >doc/notes.txt
    rm doc/faq.txt
    mkdir plugins
    printf 'colour=green\n' >plugins/extra.conf
    ln -s bin/sample sample
    touch -h -d '2025-06-15 14:30:00' bin/sample doc/notes.txt plugins/extra.conf plugins \
        sample bin doc .
)
cp -a sample-1.0 installed

echo
echo "Two releases of the sample in $demo/update, and installed, a copy of sample-1.0:"
step diff -rq sample-1.0 sample-1.1
diff -rq sample-1.0 sample-1.1 || true

step mendpack diff -o update.mpk -r bin/sample sample-1.0 sample-1.1
"$mendpack" diff -o update.mpk -r bin/sample sample-1.0 sample-1.1
ls -l --time-style=long-iso update.mpk
changed=$(cd sample-1.1 && stat -c %s bin/sample doc/notes.txt plugins/extra.conf |
    awk '{ n += $1 } END { print n }')
echo "(the files it changes or adds, bin/sample, doc/notes.txt and plugins/extra.conf, are $changed bytes)"

step mendpack list update.mpk
"$mendpack" list update.mpk

step mendpack test update.mpk --install installed
"$mendpack" test update.mpk --install installed

step "cd installed && mendpack undo ../update.mpk -o ../undo.mpk   # before applying"
(cd installed && "$mendpack" undo ../update.mpk -o ../undo.mpk)

step "cd installed && mendkit ../update.mpk"
apply installed ../update.mpk
status_is 0 "$status"
check "installed equals sample-1.1: contents, links, modes and times" \
    same_tree installed sample-1.1

step "cd installed && mendkit ../undo.mpk"
apply installed ../undo.mpk
status_is 0 "$status"
check "installed equals sample-1.0 again: contents, links, modes and times" \
    same_tree installed sample-1.0
exit $failed
