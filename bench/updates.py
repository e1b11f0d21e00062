#!/usr/bin/env python3
"""The update corpus and the side-by-side measurement of update patches (bench/updates.sh).

  updates.py corpus WORK       fetch the release pairs with `npm pack` and make the constructed
                               ones, into WORK/updates/NAME/{old,new}/
  updates.py run WORK BIN      measure every pair, print the table, write WORK/updates.md
  updates.py report WORK       the table again from the results the runs kept, of the pairs
                               chosen (WORK/updates-results/NAME.json, one a pair)
  updates.py changes TOP       list OLD NEW of every new or changed file of one pair

Most pairs are two releases of one npm package. A release is either flattened (the files
under the package's folder FROM, all of them when FROM is "*", else only the files directly in
it, copied into one folder with a path's "/" turned into "_") or kept as the package's tree
with its folders (FROM "tree"). The constructed pairs are made from a fixed seed: a random
file with a few bytes changed or a block inserted in its middle, and a tree to which many
small files are added.
"""
import os
import random
import re
import shutil
import json
import statistics
import subprocess
import sys
import tarfile
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import FIXED_MTIME, MiB, env_int, log, under_time  # noqa: E402

SETTINGS = {
    "BENCH_UPDATE_ROUNDS": env_int("BENCH_UPDATE_ROUNDS", 3),
    "BENCH_UPDATE_BIG_ROUNDS": env_int("BENCH_UPDATE_BIG_ROUNDS", 1),
    "BENCH_UPDATE_ROUNDS_MB": env_int("BENCH_UPDATE_ROUNDS_MB", 20),
    "BENCH_UPDATE_ROUNDS_FILES": env_int("BENCH_UPDATE_ROUNDS_FILES", 2000),
    "BENCH_UPDATE_MID_MB": env_int("BENCH_UPDATE_MID_MB", 100),
    "BENCH_UPDATE_BIG_MB": env_int("BENCH_UPDATE_BIG_MB", 1024),
    "BENCH_UPDATE_NEW_FILES": env_int("BENCH_UPDATE_NEW_FILES", 1000),
    "BENCH_UPDATE_BSDIFF_MB": env_int("BENCH_UPDATE_BSDIFF_MB", 200),
    "BENCH_SEED": env_int("BENCH_SEED", 1),
}

# name, set, package, old version, new version, what is taken, kind
NPM_PAIRS = [
    ("esbuild", "main", "@esbuild/linux-x64", "0.28.1", "0.28.2", "bin", "program (Go)"),
    ("typescript", "main", "typescript", "5.6.2", "5.6.3", "lib", "text (JavaScript)"),
    ("biome", "main", "@biomejs/cli-linux-x64", "2.6.10", "2.6.11", ".", "program (Rust)"),
    ("prettier", "main", "prettier", "3.3.2", "3.3.3", "*", "text (JavaScript)"),
    ("next-swc", "main", "@next/swc-linux-x64-gnu", "16.5.2", "16.5.3", ".", "native module (Rust)"),
    ("react-dom", "main", "react-dom", "19.3.0", "19.3.1", "*", "text (JavaScript)"),
    ("tailwind-oxide", "main", "@tailwindcss/oxide-linux-x64-gnu", "4.3.4", "4.3.5", ".",
     "native module (Rust)"),
    ("turbo", "main", "turbo-linux-64", "2.8.16", "2.8.17", "bin", "program (Rust)"),
    ("three", "main", "three", "0.187.0", "0.188.0", "tree", "package tree (JavaScript)"),
    ("echarts", "main", "echarts", "6.0.0", "6.1.0", "tree", "package tree (JavaScript)"),
    ("date-fns", "main", "date-fns", "4.2.0", "4.2.1", "tree", "package tree (JavaScript)"),
    ("rspack", "native", "@rspack/binding-linux-x64-gnu", "2.3.6", "2.3.7", ".",
     "native module (Rust)"),
    ("sentry-cli", "native", "@sentry/cli-linux-x64", "3.8.2", "3.8.3", "bin", "program (Rust)"),
    ("oxc-parser", "native", "@oxc-parser/binding-linux-x64-gnu", "0.163.0", "0.164.0", ".",
     "native module (Rust)"),
    ("esbuild-arm64", "native", "@esbuild/linux-arm64", "0.28.1", "0.28.2", "bin",
     "program (Go, arm64)"),
]
# name, size setting (None: 1 MiB), what is done in the middle
CONSTRUCTED = [
    ("change-1M", None, "change"), ("change-mid", "BENCH_UPDATE_MID_MB", "change"),
    ("change-big", "BENCH_UPDATE_BIG_MB", "change"),
    ("insert-1M", None, "insert"), ("insert-mid", "BENCH_UPDATE_MID_MB", "insert"),
    ("insert-big", "BENCH_UPDATE_BIG_MB", "insert"),
]
CHANGED_BYTES = 10
INSERTED_BYTES = 4096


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


def fix_times(root):
    for folder, dirs, files in os.walk(root, topdown=False):
        for f in files:
            os.utime(os.path.join(folder, f), (FIXED_MTIME, FIXED_MTIME))
        os.utime(folder, (FIXED_MTIME, FIXED_MTIME))


def flatten(tarball, taken, into):
    shutil.rmtree(into, ignore_errors=True)
    os.makedirs(into)
    with tarfile.open(tarball) as tar:
        for m in tar:  # in the archive's order: going back in a compressed stream reads it again
            if not m.isfile():
                continue
            parts = m.name.split("/")[1:]  # below the archive's top folder ("package")
            if taken == "tree":
                name = os.path.join(*parts)
            elif taken == "*":
                name = "_".join(parts)
            else:
                folder = [] if taken == "." else taken.split("/")
                if parts[:-1] != folder:
                    continue
                name = parts[-1]
            dest = os.path.join(into, name)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with tar.extractfile(m) as src, open(dest, "wb") as out:
                shutil.copyfileobj(src, out)
            os.chmod(dest, 0o755 if m.mode & 0o100 else 0o644)
    fix_times(into)


def size_of(setting):
    return SETTINGS[setting] * MiB if setting else MiB


def random_bytes(rng, path, size):
    with open(path, "wb") as out:
        left = size
        while left:
            n = min(left, 16 * MiB)
            out.write(rng.randbytes(n))
            left -= n


def copy_range(src, out, n):
    while n:
        piece = src.read(min(n, 16 * MiB))
        if not piece:
            return
        out.write(piece)
        n -= len(piece)


def make_random_pair(top, size, what):
    """old/data.bin: `size` random bytes; new/data.bin: the same with CHANGED_BYTES bytes
    changed (every bit flipped) or INSERTED_BYTES random bytes inserted at the middle."""
    old, new = os.path.join(top, "old", "data.bin"), os.path.join(top, "new", "data.bin")
    for f in (old, new):
        os.makedirs(os.path.dirname(f), exist_ok=True)
    rng = random.Random(SETTINGS["BENCH_SEED"])
    random_bytes(rng, old, size)
    middle = size // 2
    with open(old, "rb") as src, open(new, "wb") as out:
        copy_range(src, out, middle)
        if what == "change":
            out.write(bytes(b ^ 0xFF for b in src.read(CHANGED_BYTES)))
        else:
            out.write(rng.randbytes(INSERTED_BYTES))
        copy_range(src, out, size)
    fix_times(os.path.join(top, "old"))
    fix_times(os.path.join(top, "new"))


def make_new_files(top, count):
    """A tree of one file (release.txt) and the same tree with `count` files of 2 to 16 bytes
    added, 100 a folder (files/NN/NNNN.txt)."""
    rng = random.Random(SETTINGS["BENCH_SEED"])
    for side in ("old", "new"):
        os.makedirs(os.path.join(top, side))
        with open(os.path.join(top, side, "release.txt"), "w") as f:
            f.write("new files\n")
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    for i in range(count):
        path = os.path.join(top, "new", "files", f"{i // 100:02d}", f"{i:04d}.txt")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("".join(rng.choice(letters) for _ in range(rng.randint(1, 15))) + "\n")
    fix_times(os.path.join(top, "old"))
    fix_times(os.path.join(top, "new"))


def all_pairs():
    """(name, set, what it is, stamp, maker) of every pair; maker(top) makes top/old and top/new,
    and is run again when the stamp (what the pair is made from) has changed."""
    out = []
    for name, group, package, old, new, taken, kind in NPM_PAIRS:
        def make(top, work, package=package, old=old, new=new, taken=taken):
            for side, version in (("old", old), ("new", new)):
                flatten(fetch(package, version, os.path.join(work, "npm")), taken,
                        os.path.join(top, side))
        out.append((name, group, f"{package} {old} -> {new}, {kind}",
                    f"{package} {old} {new} {taken}", make))
    seed = SETTINGS["BENCH_SEED"]
    for name, setting, what in CONSTRUCTED:
        size = size_of(setting)
        change = (f"{CHANGED_BYTES} bytes changed" if what == "change"
                  else f"{INSERTED_BYTES} bytes inserted")
        out.append((name, "main", f"random {size // MiB} MiB, {change} in the middle (seed {seed})",
                    f"random {size} {what} {seed}",
                    lambda top, work, size=size, what=what: make_random_pair(top, size, what)))
    count = SETTINGS["BENCH_UPDATE_NEW_FILES"]
    out.append(("new-files", "main", f"{count:,} new files of 2 to 16 bytes in a tree (seed {seed})",
                f"new files {count} {seed}",
                lambda top, work: make_new_files(top, count)))
    return out


def chosen_pairs():
    """BENCH_UPDATE_PAIRS picks pairs by name; else BENCH_UPDATE_SETS (`main`) picks sets."""
    only = os.environ.get("BENCH_UPDATE_PAIRS", "").split()
    sets = os.environ.get("BENCH_UPDATE_SETS", "main").split()
    pairs = all_pairs()
    unknown = set(only) - {p[0] for p in pairs}
    if unknown:
        raise SystemExit(f"unknown pairs: {' '.join(sorted(unknown))}")
    return [p for p in pairs if (p[0] in only if only else p[1] in sets)]


def corpus(work):
    for name, _, _, want, make in chosen_pairs():
        top = os.path.join(work, "updates", name)
        stamp = os.path.join(top, "pair.txt")
        if os.path.exists(stamp) and open(stamp).read() == want + "\n":
            continue
        log(f"making {name}")
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(top)
        make(top, work)
        with open(stamp, "w") as f:
            f.write(want + "\n")


def files_of(folder):
    """The regular files at the top of folder, sorted."""
    return sorted(f for f in os.listdir(folder) if os.path.isfile(os.path.join(folder, f)))


def tree_files(folder):
    """Every regular file under folder, by its path inside it, sorted."""
    out = []
    for at, dirs, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(at, f), folder) for f in files]
    return sorted(out)


def is_tree(top):
    return any(os.path.isdir(os.path.join(top, side, f))
               for side in ("old", "new") for f in os.listdir(os.path.join(top, side)))


def same(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(MiB), y.read(MiB)
            if p != q:
                return False
            if not p:
                return True


def changes(top):
    """(name, old path or None, new path) of every file of new that is new or changed."""
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    have = set(tree_files(old))
    out = []
    for f in tree_files(new):
        o = os.path.join(old, f) if f in have else None
        if o is None or os.path.getsize(o) != os.path.getsize(os.path.join(new, f)) or \
                not same(o, os.path.join(new, f)):
            out.append((f, o, os.path.join(new, f)))
    return out


def removed(top):
    return sorted(set(tree_files(os.path.join(top, "old"))) - set(tree_files(os.path.join(top, "new"))))


def timed(argv, cwd=None, stdout=None, sync=True):
    """Runs argv under GNU time: (wall seconds, peak resident KiB). The seconds are taken with
    the monotonic clock around the run, since GNU time's own figure comes in 10 ms steps and
    rounds a run of 2 ms (the peers run once per file) to nothing. The file systems are synced
    first unless told not to."""
    if sync:
        subprocess.run(["sync"])
    r, seconds, peak = under_time(argv, cwd=cwd, stdout=stdout or subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    return seconds, peak


class Result:
    def __init__(self):
        self.size = 0
        self.create = []
        self.apply = []
        self.memory_create = 0
        self.memory_apply = 0
        self.skipped = None  # why the tool did not run on the pair

    def add(self, create, kib_create, apply, kib_apply):
        self.create.append(create)
        self.apply.append(apply)
        self.memory_create = max(self.memory_create, kib_create)
        self.memory_apply = max(self.memory_apply, kib_apply)


def same_files(changed, folder):
    for name, _, new in changed:
        if not same(os.path.join(folder, name), new):
            raise RuntimeError(f"{folder}: {name} is not the new release's")


def has_diff(bins):
    r = subprocess.run([os.path.join(bins, "mendpack"), "--help"], capture_output=True, text=True)
    return re.search(r"^\s+diff\s", r.stdout, re.M) is not None


def reference(top, tree):
    """The reference file: the first file at the top of the old release; of a tree, the first
    one there that the new release has unchanged (the whole-file patch is made in the new
    tree and stores the reference by the name given)."""
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    names = files_of(old)
    if tree:
        kept = [f for f in names if os.path.isfile(os.path.join(new, f)) and
                same(os.path.join(old, f), os.path.join(new, f))]
        if not kept:
            raise RuntimeError(f"{top}: no file at the top of the tree is unchanged")
        return kept[0]
    return names[0]


def fresh_install(top, scratch):
    install = os.path.join(scratch, "install")
    shutil.rmtree(install, ignore_errors=True)
    shutil.copytree(os.path.join(top, "old"), install)
    return install


def run_mendpack(kind, top, changed, gone, tree, bins, scratch, res):
    """mendpack diff (or today's whole-file mendpack patch) and mendkit applying it to a copy
    of the old release."""
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    patch = os.path.join(scratch, "update.patch")
    if os.path.exists(patch):
        os.remove(patch)
    ref = reference(top, tree)
    mendpack, mendkit = os.path.join(bins, "mendpack"), os.path.join(bins, "mendkit")
    cwd = old
    if kind == "diff":
        argv = [mendpack, "diff", "-q", "-o", patch, "-r", ref, old, new]
    elif tree:
        argv = [mendpack, "patch", "-q", "-R", "-o", patch, "-r", ref] + [f for f, _, _ in changed]
        cwd = new
    else:
        argv = [mendpack, "patch", "-q", "-b", "-o", patch, "-r", ref] + [n for _, _, n in changed]
    c, kc = timed(argv, cwd=cwd)
    res.size = os.path.getsize(patch)
    install = fresh_install(top, scratch)
    a, ka = timed([mendkit, patch], cwd=install)
    res.add(c, kc, a, ka)
    same_files(changed, install)
    if kind == "diff":
        left = [f for f in gone if os.path.exists(os.path.join(install, f))]
        if left:
            raise RuntimeError(f"{install}: {left[0]} was removed in the new release")


def run_codec(top, changed, bins, scratch, res):
    """The codec alone (bench/deltabench), while mendpack has no diff: payloads plus the heads
    of records and blocks."""
    argv = [os.path.join(bins, "deltabench")]
    for _, o, n in changed:
        argv += [o or os.devnull, n]
    out = os.path.join(scratch, "deltabench.txt")
    with open(out, "w") as f:
        s, kib = timed(argv, stdout=f)
    text = open(out).read()
    res.size = int(re.search(r"total patch bytes (\d+)", text).group(1))
    decode = sum(float(x) for x in re.findall(r"dec ([0-9.]+)s", text))
    res.add(s - decode, kib, decode, 0)


# Each peer run once per changed file: how it makes a patch of one file and applies it.
PER_FILE = {
    "bsdiff": (lambda o, n, p: ["bsdiff", o, n, p], lambda o, p, out: ["bspatch", o, out, p]),
    "xdelta3 -9": (lambda o, n, p: ["xdelta3", "-9", "-e", "-f", "-s", o, n, p],
                   lambda o, p, out: ["xdelta3", "-d", "-f", "-s", o, p, out]),
    "zstd -19 --long=31 --patch-from": (
        lambda o, n, p: ["zstd", "-q", "-f", "-19", "--long=31", f"--patch-from={o}", n, "-o", p],
        lambda o, p, out: ["zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={o}", p, "-o", out]),
}
TAR_PATCH = "tar, zstd -19 --long=31 --patch-from=old.tar new.tar"
TAR_NEW = "tar of new and changed files | zstd -19"
TAR = ["tar", "--sort=name", "--format=gnu", "--owner=0", "--group=0", "--numeric-owner",
       f"--mtime=@{FIXED_MTIME}"]
SYNC_ABOVE = MiB  # per-file peers sync before a run only for files above this size


def run_peer(name, changed, scratch, res):
    make, apply = PER_FILE[name]
    # A new file is made against an empty one; bsdiff cannot map an empty file, so it gets one
    # of a single byte.
    empty = os.path.join(scratch, "empty")
    with open(empty, "wb") as f:
        f.write(b"\n" if name == "bsdiff" else b"")
    create = applied = 0.0
    kc = ka = 0
    res.size = 0
    first = True
    for i, (fname, o, n) in enumerate(changed):
        patch = os.path.join(scratch, f"{i}.patch")
        out = os.path.join(scratch, f"{i}.out")
        sync = first or os.path.getsize(n) > SYNC_ABOVE
        first = False
        s, kib = timed(make(o or empty, n, patch), sync=sync)
        create += s
        kc = max(kc, kib)
        res.size += os.path.getsize(patch)
        s, kib = timed(apply(o or empty, patch, out), sync=sync)
        applied += s
        ka = max(ka, kib)
        if not same(out, n):
            raise RuntimeError(f"{name} rebuilt {fname} wrongly")
        os.remove(out)
        os.remove(patch)
    res.add(create, kc, applied, ka)


def run_tar_patch(top, changed, scratch, res):
    """Both trees as tars and zstd's patch between them; applied by making the tar of the
    installed tree, rebuilding the new tar from it and unpacking that over the installation."""
    old_tar, new_tar = os.path.join(scratch, "old.tar"), os.path.join(scratch, "new.tar")
    patch = os.path.join(scratch, "tar.patch.zst")
    c1, k1 = timed(TAR + ["-cf", old_tar, "-C", os.path.join(top, "old"), "."])
    c2, k2 = timed(TAR + ["-cf", new_tar, "-C", os.path.join(top, "new"), "."])
    c3, k3 = timed(["zstd", "-q", "-f", "-19", "--long=31", f"--patch-from={old_tar}", new_tar,
                    "-o", patch])
    res.size = os.path.getsize(patch)
    os.remove(old_tar)
    os.remove(new_tar)
    install = fresh_install(top, scratch)
    a1, j1 = timed(TAR + ["-cf", old_tar, "-C", install, "."])
    a2, j2 = timed(["zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={old_tar}", patch,
                    "-o", new_tar])
    a3, j3 = timed(["tar", "-xf", new_tar, "-C", install])
    res.add(c1 + c2 + c3, max(k1, k2, k3), a1 + a2 + a3, max(j1, j2, j3))
    same_files(changed, install)
    for f in (old_tar, new_tar, patch):
        os.remove(f)


def run_tar_new(top, changed, scratch, res):
    """The new and changed files in a tar through zstd -19, unpacked over the installation."""
    names = os.path.join(scratch, "names.txt")
    with open(names, "w") as f:
        f.write("".join(name + "\n" for name, _, _ in changed))
    patch = os.path.join(scratch, "new.tar.zst")
    tar = " ".join(TAR)
    c, kc = timed(["bash", "-o", "pipefail", "-c",
                   f'{tar} -cf - -C "$1" --verbatim-files-from -T "$2" | zstd -q -f -19 -o "$3"',
                   "-", os.path.join(top, "new"), names, patch])
    res.size = os.path.getsize(patch)
    install = fresh_install(top, scratch)
    a, ka = timed(["bash", "-o", "pipefail", "-c", 'zstd -q -d -c "$1" | tar -xf - -C "$2"', "-",
                   patch, install])
    res.add(c, kc, a, ka)
    same_files(changed, install)
    os.remove(patch)


OURS = "mendpack diff"
WHOLE = "mendpack patch (whole files)"


def rounds_of(changed_bytes, changed_files):
    big = changed_bytes > SETTINGS["BENCH_UPDATE_ROUNDS_MB"] * MiB or \
        changed_files > SETTINGS["BENCH_UPDATE_ROUNDS_FILES"]
    return SETTINGS["BENCH_UPDATE_BIG_ROUNDS" if big else "BENCH_UPDATE_ROUNDS"]


def run(work, bins):
    diff = has_diff(bins)
    ours = OURS if diff else "mendpack diff (codec alone)"
    table = []
    for name, _, label, _, _ in chosen_pairs():
        top = os.path.join(work, "updates", name)
        changed, gone = changes(top), removed(top)
        tree = is_tree(top)
        tools = [ours, WHOLE] + list(PER_FILE) + ([TAR_PATCH, TAR_NEW] if tree else [])
        results = {t: Result() for t in tools}
        largest = max([os.path.getsize(p) for _, o, n in changed for p in (o, n) if p] + [0])
        if largest > SETTINGS["BENCH_UPDATE_BSDIFF_MB"] * MiB:
            results["bsdiff"].skipped = f"files above {SETTINGS['BENCH_UPDATE_BSDIFF_MB']} MiB"
        scratch = os.path.join(work, "updates-run", name)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        new_bytes = sum(os.path.getsize(n) for _, _, n in changed)
        rounds = rounds_of(new_bytes, len(changed))
        for r in range(rounds):
            for t in tools:  # in alternation, round after round
                if results[t].skipped:
                    continue
                log(f"{time.strftime('%H:%M:%S')} {name} round {r + 1}/{rounds}: {t}")
                if t == ours:
                    if diff:
                        run_mendpack("diff", top, changed, gone, tree, bins, scratch, results[t])
                    else:
                        run_codec(top, changed, bins, scratch, results[t])
                elif t == WHOLE:
                    run_mendpack("patch", top, changed, gone, tree, bins, scratch, results[t])
                elif t == TAR_PATCH:
                    run_tar_patch(top, changed, scratch, results[t])
                elif t == TAR_NEW:
                    run_tar_new(top, changed, scratch, results[t])
                else:
                    run_peer(t, changed, scratch, results[t])
        shutil.rmtree(scratch, ignore_errors=True)
        total = len(tree_files(os.path.join(top, "new")))
        what = f"{len(changed)} of {total} files new or changed"
        if gone:
            what += f", {len(gone)} removed"
        table.append((name, f"{label}: {what}, {new_bytes:,} B", rounds, results))
        save(work, table[-1], ours)
        with open(os.path.join(work, "updates-partial.md"), "w") as f:
            f.write(render(table, ours))  # what is done so far, should the run be cut short
    return render(table, ours)


def save(work, row, ours):
    """Keeps a pair's results in WORK/updates-results/NAME.json, for `report`."""
    name, label, rounds, results = row
    folder = os.path.join(work, "updates-results")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".json"), "w") as f:
        json.dump({"label": label, "rounds": rounds, "ours": ours,
                   "results": {t: vars(r) for t, r in results.items()}}, f, indent=1)


def report(work):
    """The table of the chosen pairs from their kept results, whichever runs made them."""
    table, ours = [], OURS
    for name, _, _, _, _ in chosen_pairs():
        path = os.path.join(work, "updates-results", name + ".json")
        if not os.path.exists(path):
            log(f"{name}: no results kept")
            continue
        data = json.load(open(path))
        results = {}
        for t, fields in data["results"].items():
            results[t] = Result()
            vars(results[t]).update(fields)
        ours = data["ours"]
        table.append((name, data["label"], data["rounds"], results))
    return render(table, ours)


def ratio(x, y, digits=2):
    return f"{x / y:.{digits}f}" if y else "-"


def render(table, ours):
    counts = sorted({rounds for _, _, rounds, _ in table})
    lines = [f"Update patches: medians of {' or '.join(map(str, counts))} rounds (pairs of more "
             f"than {SETTINGS['BENCH_UPDATE_ROUNDS_MB']} MiB or {SETTINGS['BENCH_UPDATE_ROUNDS_FILES']:,} "
             "files new and changed: "
             f"{SETTINGS['BENCH_UPDATE_BIG_ROUNDS']}), tools in alternation. Size ratios are to "
             "the best peer (smallest patch) of the same pair, times to bsdiff's and bspatch's; "
             "the per-file peers' times are summed and their memory is the largest over the "
             "changed files. \"-\": not run (bsdiff above "
             f"{SETTINGS['BENCH_UPDATE_BSDIFF_MB']} MiB; the tar rows on flat pairs).", ""]
    lines.append("| pair | tool | patch bytes | size / best peer | create s | create / bsdiff | "
                 "create MiB | apply s | apply / bspatch | apply MiB |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    tools = []
    for _, _, _, results in table:
        tools += [t for t in results if t not in tools]
    sums = {t: [0, 0, 0] for t in tools}  # pairs, bytes, best peers' bytes of those pairs
    best_sum = 0
    for name, _, _, results in table:
        peers = [t for t in results if not t.startswith("mendpack") and not results[t].skipped]
        best = min(results[p].size for p in peers)
        best_sum += best
        bs = results["bsdiff"]
        bc = statistics.median(bs.create) if bs.create else 0
        ba = statistics.median(bs.apply) if bs.apply else 0
        for t, r in results.items():
            cell = t.replace("|", "\\|")
            if r.skipped:
                lines.append(f"| {name} | {cell} | - | - | - | - | - | - | - | - |")
                continue
            s = sums[t]
            s[0] += 1
            s[1] += r.size
            s[2] += best
            c, a = statistics.median(r.create), statistics.median(r.apply)
            lines.append(f"| {name} | {cell} | {r.size:,} | {r.size / best:.3f} | {c:.2f} | "
                         f"{ratio(c, bc)} | {r.memory_create / 1024:.0f} | {a:.2f} | "
                         f"{ratio(a, ba)} | {r.memory_apply / 1024:.0f} |")
    lines.append("")
    lines.append("| all pairs | pairs | patch bytes | best peers' bytes of those pairs | "
                 "/ best peers |")
    lines.append("|---|---:|---:|---:|---:|")
    lines.append(f"| best peer of each pair | {len(table)} | {best_sum:,} | {best_sum:,} | 1.000 |")
    for t in tools:
        n, b, best = sums[t]
        if n:
            lines.append(f"| {t.replace('|', chr(92) + '|')} | {n} | {b:,} | {best:,} | {b / best:.3f} |")
    lines.append("")
    lines.append("Pairs:")
    for name, label, _, _ in table:
        lines.append(f"- {name}: {label}")
    lines.append("")
    lines.append(f"{ours}:")
    for name, _, _, results in table:
        o, bs = results[ours], results["bsdiff"]
        best = min(results[p].size for p in results
                   if not p.startswith("mendpack") and not results[p].skipped)
        line = f"- {name}: patch {o.size / best:.3f} of the best peer's"
        if not bs.skipped:
            line += (f"; creating {ratio(statistics.median(o.create), statistics.median(bs.create))}"
                     f" of bsdiff's time in {ratio(o.memory_create, bs.memory_create)} of its "
                     f"memory; applying {ratio(statistics.median(o.apply), statistics.median(bs.apply))}"
                     " of bspatch's time")
        line += f"; creating in {o.memory_create / 1024:.0f} MiB, applying in {o.memory_apply / 1024:.0f} MiB"
        lines.append(line)
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "corpus":
        corpus(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        text = run(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
        print(text)
        with open(os.path.join(os.path.abspath(sys.argv[2]), "updates.md"), "w") as f:
            f.write(text)
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        print(report(os.path.abspath(sys.argv[2])), end="")
    elif len(sys.argv) == 3 and sys.argv[1] == "changes":
        for name, o, n in changes(os.path.abspath(sys.argv[2])):
            print(o or "/dev/null", n)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
