#!/usr/bin/env bash
# A release of several folders moved to the next with one `mendpack diff` and one `mendkit`,
# and back with `mendpack undo`: each time the installation must equal the release, contents,
# modes and modification times to the nanosecond, the installation's own folder included.
#
#   tree_roundtrip.sh MENDKIT MENDPACK
set -euo pipefail
mendkit=$1
mendpack=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Every file and folder with its type, mode and time, the top folder included.
listing() { (cd "$1" && find . -printf '%p %y %m %T@\n' | LC_ALL=C sort); }

same_tree() {
    if ! diff -r "$1" "$2" || ! diff <(listing "$1") <(listing "$2"); then
        echo "FAIL: $3: $2 differs from $1" >&2
        exit 1
    fi
}

stamp() { touch -h -d "$1" "${@:2}"; }

mkdir -p old/bin old/doc old/lib old/share/icons old/gone/deeper
printf 'reference\n' >old/REF
seq 1 40000 >old/bin/tool
printf 'read me\n' >old/doc/readme
printf 'notes\n' >old/doc/notes
printf 'old\n' >old/doc/old.txt
printf 'lib\n' >old/lib/libx.so.1.1
printf 'icon\n' >old/share/icons/app.png
printf 'x\n' >old/gone/x.txt
printf 'y\n' >old/gone/deeper/y.txt
chmod 0755 old/bin/tool
stamp '2024-01-02 03:04:05.123456789' $(find old -type f)
stamp '2024-01-03 00:00:00.5' $(find old -depth -type d)

cp -a old new
# Changed, new and removed files; same bytes with another mode or time; folders with another
# mode or time and nothing changed in them; a new folder; a folder removed with what it holds.
sed 's/^20000$/twenty thousand/' old/bin/tool >new/bin/tool
printf 'new file at the top\n' >new/NEWS
mkdir -p new/etc/plugins
printf 'conf\n' >new/etc/main.conf
printf 'plugin\n' >new/etc/plugins/p.so
rm -r new/doc/old.txt new/gone
mv new/lib/libx.so.1.1 new/lib/libx.so.1.2
printf 'lib 2\n' >new/lib/libx.so.1.2
stamp '2025-06-07 08:09:10.987654321' new/bin/tool new/NEWS new/etc/main.conf new/etc/plugins/p.so \
    new/lib/libx.so.1.2
chmod 0600 new/doc/readme
stamp '2024-01-02 03:04:05.123456788' new/doc/notes
chmod 0700 new/lib
chmod 0750 new/etc/plugins
stamp '2025-06-07 08:09:10.000000001' new/share/icons new/share new/etc/plugins new/etc new/bin \
    new/doc new/lib
chmod 0750 new
stamp '2025-06-07 08:09:11.25' new

cp -a old inst
"$mendpack" diff -q -o patch -r REF old new
(cd inst && "$mendpack" undo -q ../patch -o ../undo)
(cd inst && "$mendkit" ../patch) >applied.txt
same_tree new inst "mendkit PATCH"

# Progress lines: written files, made folders and removals each in their own form.
for line in ' - .\bin\tool' ' - .\doc\notes' ' + .\etc\' ' - .\etc\plugins\p.so' ' x .\doc\old.txt' \
    ' x .\gone\deeper\y.txt' ' x .\gone\'; do
    grep -qxF -- "$line" applied.txt || { echo "FAIL: no line '$line' in:" >&2; cat applied.txt >&2; exit 1; }
done

# The undo rebuilds a file the patch changes from the one the patch leaves.
"$mendpack" list undo | grep -qF 'bin\tool  (delta from bin\tool)' ||
    { echo "FAIL: the undo patch carries bin/tool whole:" >&2; "$mendpack" list undo >&2; exit 1; }

(cd inst && "$mendkit" ../undo) >/dev/null
same_tree old inst "mendkit UNDO"
