#!/usr/bin/env python3
"""The update corpus and the side-by-side measurement of update patches (bench/updates.sh).

  updates.py corpus WORK       fetch the release pairs with `npm pack` and flatten them
                               into WORK/updates/NAME/{old,new}/
  updates.py run WORK BIN      measure every pair, print the table, write WORK/updates.md

Every pair is two releases of one npm package. A release is flattened: the files under the
package's folder FROM (all of them when FROM is "*", else only the files directly in it) are
copied into one folder, a path's "/" turned into "_".
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

# name, package, old version, new version, folder taken, kind
PAIRS = [
    ("esbuild", "@esbuild/linux-x64", "0.28.1", "0.28.2", "bin", "program (Go)"),
    ("typescript", "typescript", "5.6.2", "5.6.3", "lib", "text (JavaScript)"),
    ("biome", "@biomejs/cli-linux-x64", "2.6.10", "2.6.11", ".", "program (Rust)"),
    ("prettier", "prettier", "3.3.2", "3.3.3", "*", "text (JavaScript)"),
]
FIXED_MTIME = 1700000000


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def fetch(package, version, cache):
    """The release's tarball, fetched once into `cache`."""
    os.makedirs(cache, exist_ok=True)
    stem = re.sub(r"^@", "", package).replace("/", "-") + f"-{version}.tgz"
    path = os.path.join(cache, stem)
    if not os.path.exists(path):
        log(f"npm pack {package}@{version}")
        subprocess.run(["npm", "pack", f"{package}@{version}", "--silent"], cwd=cache, check=True,
                       stdout=subprocess.DEVNULL)
    return path


def flatten(tarball, taken, into):
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    with tarfile.open(tarball) as tar:
        for m in sorted(tar.getmembers(), key=lambda m: m.name):
            if not m.isfile():
                continue
            parts = m.name.split("/")[1:]  # below the archive's top folder ("package")
            if taken == "*":
                name = "_".join(parts)
            else:
                folder = [] if taken == "." else taken.split("/")
                if parts[:-1] != folder:
                    continue
                name = parts[-1]
            dest = os.path.join(into, name)
            with tar.extractfile(m) as src, open(dest, "wb") as out:
                shutil.copyfileobj(src, out)
            os.chmod(dest, 0o755 if m.mode & 0o100 else 0o644)
            os.utime(dest, (FIXED_MTIME, FIXED_MTIME))


def corpus(work):
    cache = os.path.join(work, "npm")
    for name, package, old, new, taken, _ in PAIRS:
        top = os.path.join(work, "updates", name)
        stamp = os.path.join(top, "pair.txt")
        want = f"{package} {old} {new} {taken}\n"
        if os.path.exists(stamp) and open(stamp).read() == want:
            continue
        for side, version in (("old", old), ("new", new)):
            flatten(fetch(package, version, cache), taken, os.path.join(top, side))
        with open(stamp, "w") as f:
            f.write(want)


def files_of(folder):
    return sorted(f for f in os.listdir(folder) if os.path.isfile(os.path.join(folder, f)))


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        return x.read() == y.read()


def changes(top):
    """(name, old path or None, new path) of every file of new that is new or changed."""
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    have = set(files_of(old))
    out = []
    for f in files_of(new):
        o = os.path.join(old, f) if f in have else None
        if o is None or not same(o, os.path.join(new, f)):
            out.append((f, o, os.path.join(new, f)))
    return out


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "corpus":
        corpus(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "changes":
        for name, o, n in changes(os.path.abspath(sys.argv[2])):
            print(o or "/dev/null", n)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
