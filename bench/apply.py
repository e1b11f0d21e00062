#!/usr/bin/env python3
"""Applying and creating tree patches against copying and unpacking, every peer followed by
`sync` (bench/apply.sh).

  apply.py corpus WORK BIN  build the workloads under WORK/apply/ (kept while the settings
                            are unchanged), then their patches and tar.zst files with BIN's
                            mendpack
  apply.py run WORK BIN     measure, print the tables, write WORK/apply.md

Workloads, built from the machine's own files the same way on every run:
  tree   files of /usr/lib and /usr/share under their paths, with their folders
  small  files of 1 to 8 KB, 100 a folder
  many   the same, BENCH_APPLY_MANY of them
  big    one file of BENCH_APPLY_BIG_MB MiB
  update the tree with BENCH_APPLY_CHANGED files changed by a byte or two

Each workload is a folder WORK/apply/NAME/ holding the reference file release.txt and one
entry (usr/, files/ or big.bin); the patch is made there with `mendpack patch -R` (the update's
with `mendpack diff` from the tree to WORK/apply/update/). Settings come from the environment;
see bench/README.md.
"""
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import (FIXED_MTIME, MiB, env_int, log, looks_like_text, median,  # noqa: E402
                   regular_files, sizes, under_time)


SETTINGS = {
    "BENCH_APPLY_TREE": env_int("BENCH_APPLY_TREE", 10000),
    "BENCH_APPLY_SMALL": env_int("BENCH_APPLY_SMALL", 10000),
    "BENCH_APPLY_MANY": env_int("BENCH_APPLY_MANY", 100000),
    "BENCH_APPLY_BIG_MB": env_int("BENCH_APPLY_BIG_MB", 2048),
    "BENCH_APPLY_CHANGED": env_int("BENCH_APPLY_CHANGED", 515),
    "BENCH_SEED": env_int("BENCH_SEED", 1),
}
TREE_ROOTS = ["/usr/lib", "/usr/share"]
TEXT_ROOTS = ["/usr/include", "/usr/share/doc"]
FILE_LIMIT = 8 * MiB  # no single file of the tree may dominate it
PER_FOLDER = 100
NEW_MTIME = FIXED_MTIME + 86400  # a changed file's time, as a release would give it (rsync looks at it)
SAFE = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._+-@,=~")
# name, entry in its folder, label of the table
WORKLOADS = [
    ("tree", "usr", "{n:,} files of /usr/lib and /usr/share ({mb:,.0f} MB, {dirs:,} folders), tree patch"),
    ("small", "files", "{n:,} files of 1-8 KB, 100 a folder"),
    ("many", "files", "{n:,} such files"),
    ("big", "big.bin", "one file of {mib:,.0f} MiB"),
]


def fix_times(top):
    """Every file and folder under top (and top) gets FIXED_MTIME, folders after their contents."""
    for dirpath, dirnames, filenames in os.walk(top, topdown=False):
        for f in filenames:
            os.utime(os.path.join(dirpath, f), (FIXED_MTIME, FIXED_MTIME), follow_symlinks=False)
        os.utime(dirpath, (FIXED_MTIME, FIXED_MTIME))


def start_folder(work, name):
    folder = os.path.join(work, "apply", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "release.txt"), "w") as f:
        f.write(f"bench {name}\n")
    return folder


def build_tree(work):
    """Every k-th file of the sorted list of /usr/lib and /usr/share (then the rest in order)
    until the count is reached, copied under its path with its mode bits. Paths whose names
    hold characters outside a plain set, or that differ from one taken only in case, are left
    out, so that the tree fits any installation."""
    count = SETTINGS["BENCH_APPLY_TREE"]
    files = [(p, s) for root in TREE_ROOTS for p, s in regular_files(root) if 0 < s <= FILE_LIMIT]
    files = [(p, s) for p, s in files if all(set(part) <= SAFE for part in p.split("/")[1:])]
    k = max(1, len(files) // max(count, 1))
    order = [files[i] for phase in range(k) for i in range(phase, len(files), k)]
    folder = start_folder(work, "tree")
    seen = {}  # lowered prefix -> its spelling
    chosen = []
    for src, _ in order:
        if len(chosen) >= count:
            break
        rel = src.lstrip("/")
        parts = rel.split("/")
        prefixes = ["/".join(parts[:i + 1]) for i in range(len(parts))]
        if any(seen.get(p.lower(), p) != p for p in prefixes):
            continue
        dst = os.path.join(folder, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        try:
            shutil.copyfile(src, dst)
        except OSError:
            continue
        os.chmod(dst, (os.stat(src).st_mode & 0o755) | 0o600)
        for p in prefixes:
            seen[p.lower()] = p
        chosen.append(rel)
    fix_times(folder)
    log(f"workload tree: {len(chosen)} files")
    return sorted(chosen)


def build_small_files(work, name, count):
    """Pieces of 1 to 8 KB (sizes from a fixed generator) cut one after another from the text
    files of /usr/include and /usr/share/doc, taken again at a shifted start when they run out;
    100 files a folder."""
    sources = [p for root in TEXT_ROOTS for p, s in regular_files(root) if s >= 8192 and looks_like_text(p)]
    draw = sizes(SETTINGS["BENCH_SEED"], 1024, 8192)

    folder = start_folder(work, name)
    n, cycle = 0, 0
    while n < count:
        for src in sources:
            if n >= count:
                break
            with open(src, "rb") as f:
                data = f.read()
            pos = (cycle * 313) % 4096
            while n < count:
                size = next(draw)
                if pos + size > len(data):
                    break
                sub = os.path.join(folder, "files", f"d{n // PER_FOLDER:04d}")
                if n % PER_FOLDER == 0:
                    os.makedirs(sub)
                with open(os.path.join(sub, f"f{n % PER_FOLDER:02d}.txt"), "wb") as out:
                    out.write(data[pos:pos + size])
                pos += size
                n += 1
        cycle += 1
    fix_times(folder)
    log(f"workload {name}: {n} files")


def build_big(work, tree_files):
    """The tree's files concatenated in sorted order, repeated, cut to the size wanted."""
    want = SETTINGS["BENCH_APPLY_BIG_MB"] * MiB
    folder = start_folder(work, "big")
    got = 0
    with open(os.path.join(folder, "big.bin"), "wb") as out:
        while got < want:
            for rel in tree_files:
                with open(os.path.join(work, "apply", "tree", rel), "rb") as f:
                    data = f.read(want - got)
                out.write(data)
                got += len(data)
                if got >= want:
                    break
    os.chmod(os.path.join(folder, "big.bin"), 0o644)
    fix_times(folder)
    log(f"workload big: {got} bytes")


def build_update(work, tree_files):
    """A copy of the tree with every k-th file changed: one byte flipped in its middle, and
    every other one a second byte after it; the changed files get a later time."""
    old = os.path.join(work, "apply", "tree")
    new = os.path.join(work, "apply", "update")
    shutil.rmtree(new, ignore_errors=True)
    subprocess.run(["cp", "-a", old, new], check=True)
    count = SETTINGS["BENCH_APPLY_CHANGED"]
    k = max(1, len(tree_files) // max(count, 1))
    changed = 0
    for i in range(0, len(tree_files), k):
        if changed >= count:
            break
        p = os.path.join(new, tree_files[i])
        with open(p, "r+b") as f:
            size = os.fstat(f.fileno()).st_size
            at = size // 2
            f.seek(at)
            two = f.read(2)
            flipped = bytes([two[0] ^ 0x01]) + (bytes([two[1] ^ 0x01]) if changed % 2 and len(two) > 1 else two[1:])
            f.seek(at)
            f.write(flipped)
        os.utime(p, (NEW_MTIME, NEW_MTIME))
        changed += 1
    log(f"workload update: {changed} files changed")


def make_inputs(work, bins):
    """The patches (as a user makes them) and the tar.zst files the apply side needs."""
    mendpack = os.path.join(bins, "mendpack")
    out = os.path.join(work, "apply", "out")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, entry, _ in WORKLOADS:
        folder = os.path.join(work, "apply", name)
        subprocess.run([mendpack, "patch", "-q", "-R", "-o", os.path.join(out, name + ".mkp"), "-r",
                        "release.txt", entry], cwd=folder, check=True)
        subprocess.run(["tar", "-I", "zstd -T0 -3", "-cf", os.path.join(out, name + ".tar.zst"), entry],
                       cwd=folder, check=True)
    old = os.path.join(work, "apply", "tree")
    subprocess.run([mendpack, "diff", "-q", "-o", os.path.join(out, "update.mkp"), "-r", "release.txt", old,
                    os.path.join(work, "apply", "update")], cwd=old, check=True)


def corpus(work, bins):
    os.makedirs(os.path.join(work, "apply"), exist_ok=True)
    stamp = os.path.join(work, "apply", "settings.txt")
    want = "\n".join(f"{k}={v}" for k, v in sorted(SETTINGS.items())) + "\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        log("apply workloads up to date")
    else:
        if os.path.exists(stamp):
            os.remove(stamp)
        tree_files = build_tree(work)
        build_small_files(work, "small", SETTINGS["BENCH_APPLY_SMALL"])
        build_small_files(work, "many", SETTINGS["BENCH_APPLY_MANY"])
        build_big(work, tree_files)
        build_update(work, tree_files)
        with open(stamp, "w") as f:
            f.write(want)
    # The patches are made anew each time: the build of mendpack may have changed.
    make_inputs(work, bins)


# ---------------------------------------------------------------------------------------------
# Measurements


class Tool:
    """One way of doing a workload: prepare(dest) makes the folder it starts from (untimed),
    argv(dest) the command, check(dest) compares the result."""

    def __init__(self, name, argv, prepare, check, cwd_dest=False):
        self.name, self.argv, self.prepare, self.check, self.cwd_dest = name, argv, prepare, check, cwd_dest
        self.exit, self.synced, self.peaks = [], [], []


def timed(tool, dest, check):
    """Runs the tool into a fresh dest after a sync, under GNU time (peak memory); the seconds
    to its exit and to the end of a `sync` run right after it, by the monotonic clock."""
    shutil.rmtree(dest, ignore_errors=True)
    tool.prepare(dest)
    subprocess.run(["sync"], check=True)
    r, exited, peak = under_time(tool.argv(dest), cwd=dest if tool.cwd_dest else None)
    start = time.perf_counter()
    subprocess.run(["sync"], check=True)
    synced = exited + time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{tool.name} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    tool.peaks.append(peak)
    tool.exit.append(exited)
    tool.synced.append(synced)
    if check:
        tool.check(dest)


def same_tree(a, b):
    r = subprocess.run(["diff", "-r", "--no-dereference", "-q", a, b], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.exit(f"{b} differs from {a}:\n{r.stdout.decode(errors='replace')[-2000:]}")


def alternate(tools, rounds, dest, label):
    """Every tool once a round, the order turned by one each round; the first round's results
    are compared with the source."""
    for r in range(rounds):
        shift = r % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            timed(tool, dest, check=(r == 0))
        log(f"{label}: round {r + 1}/{rounds}: " +
            ", ".join(f"{t.name} {t.exit[-1]:.2f}s/{t.synced[-1]:.2f}s" for t in tools))


def warm(paths):
    """Reads the inputs once, so every tool starts with them in the page cache."""
    for top in paths:
        files = [top] if os.path.isfile(top) else [os.path.join(d, f) for d, _, fs in os.walk(top) for f in fs]
        for p in files:
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    while f.read(MiB):
                        pass


def describe(work, name, entry, label):
    top = os.path.join(work, "apply", name, entry)
    n = size = dirs = 0
    if os.path.isfile(top):
        n, size = 1, os.path.getsize(top)
    for dirpath, dirnames, filenames in os.walk(top):
        dirs += len(dirnames)
        for f in filenames:
            n += 1
            size += os.path.getsize(os.path.join(dirpath, f))
    return label.format(n=n, mb=size / 1e6, mib=size / MiB, dirs=dirs + 1)


def apply_tools(work, bins, name, entry):
    mendkit = os.path.join(bins, "mendkit")
    folder = os.path.join(work, "apply", name)
    out = os.path.join(work, "apply", "out")
    patch, tarball = os.path.join(out, name + ".mkp"), os.path.join(out, name + ".tar.zst")

    def with_ref(dest):
        os.makedirs(dest)
        shutil.copy2(os.path.join(folder, "release.txt"), dest)

    def check(dest):
        same_tree(os.path.join(folder, entry), os.path.join(dest, entry))

    return [
        Tool("mendkit", lambda d: [mendkit, "-q", patch], with_ref, check, cwd_dest=True),
        Tool("mendkit, eatmydata", lambda d: ["eatmydata", mendkit, "-q", patch], with_ref, check, cwd_dest=True),
        Tool("cp -a", lambda d: ["cp", "-a", os.path.join(folder, entry), os.path.join(d, entry)],
             os.makedirs, check),
        Tool("tar.zst", lambda d: ["tar", "-I", "zstd", "-xf", tarball, "-C", d], os.makedirs, check),
    ], [patch, tarball, os.path.join(folder, entry)]


def update_tools(work, bins):
    mendkit = os.path.join(bins, "mendkit")
    old, new = os.path.join(work, "apply", "tree"), os.path.join(work, "apply", "update")
    patch = os.path.join(work, "apply", "out", "update.mkp")

    def copy_old(dest):
        subprocess.run(["cp", "-a", old, dest], check=True)

    def check(dest):
        same_tree(new, dest)

    return [
        Tool("mendkit", lambda d: [mendkit, "-q", patch], copy_old, check, cwd_dest=True),
        Tool("mendkit, eatmydata", lambda d: ["eatmydata", mendkit, "-q", patch], copy_old, check, cwd_dest=True),
        Tool("rsync -a --inplace", lambda d: ["rsync", "-a", "--inplace", new + "/", d + "/"], copy_old, check),
    ], [patch, old, new]


def create_tools(work, bins, name, entry, scratch):
    mendpack = os.path.join(bins, "mendpack")
    folder = os.path.join(work, "apply", name)
    target = os.path.join(scratch, "created.out")

    def clear(_):
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)

    tools = [
        Tool("mendpack patch -R", lambda d: [mendpack, "patch", "-q", "-R", "-o", target, "-r", "release.txt", entry],
             clear, lambda d: None),
        Tool("tar | zstd -T0 -3", lambda d: ["sh", "-c", f'tar -cf - "$1" | zstd -q -T0 -3 -o "$2"', "sh", entry, target],
             clear, lambda d: None),
        Tool("zip -9 -r", lambda d: ["zip", "-q", "-9", "-r", target, entry], clear, lambda d: None),
    ]
    for t in tools:
        t.cwd = folder
    return tools


def create_timed(tool, scratch):
    """The create side: run in the workload's folder, the output's size kept."""
    tool.prepare(scratch)
    subprocess.run(["sync"], check=True)
    r, exited, peak = under_time(tool.argv(scratch), cwd=tool.cwd)
    if r.returncode != 0:
        sys.exit(f"{tool.name} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    tool.peaks.append(peak)
    tool.exit.append(exited)
    tool.size = os.path.getsize(os.path.join(scratch, "created.out"))


def create_alternate(tools, rounds, scratch, label):
    for r in range(rounds):
        shift = r % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            create_timed(tool, scratch)
        log(f"{label} create: round {r + 1}/{rounds}: " + ", ".join(f"{t.name} {t.exit[-1]:.2f}s" for t in tools))


def run(work, bins):
    rounds = env_int("BENCH_APPLY_ROUNDS", 3)
    only = os.environ.get("BENCH_APPLY_WORKLOADS", "").split()
    scratch = os.path.join(work, "apply-run")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    dest = os.path.join(scratch, "dest")
    applied, created = [], []
    for name, entry, label in WORKLOADS:
        if only and name not in only:
            continue
        text = describe(work, name, entry, label)
        tools, inputs = apply_tools(work, bins, name, entry)
        warm(inputs)
        alternate(tools, rounds, dest, name)
        applied.append((name, text, tools))
        ctools = create_tools(work, bins, name, entry, os.path.join(scratch, "create"))
        warm([os.path.join(work, "apply", name, entry)])
        create_alternate(ctools, rounds, os.path.join(scratch, "create"), name)
        created.append((name, text, ctools))
    if not only or "update" in only:
        changed = SETTINGS["BENCH_APPLY_CHANGED"]
        text = describe(work, "tree", "usr", f"the {{n:,}}-file tree with {changed:,} files changed by a byte or two, "
                        "delta patch (`mendpack diff`) applied to a copy of the old tree")
        tools, inputs = update_tools(work, bins)
        warm(inputs)
        alternate(tools, rounds, dest, "update")
        applied.append(("update", text, tools))
        old = os.path.join(work, "apply", "tree")
        target = os.path.join(scratch, "create", "created.out")
        diff = Tool("mendpack diff", lambda d: [os.path.join(bins, "mendpack"), "diff", "-q", "-o", target, "-r",
                                                "release.txt", old, os.path.join(work, "apply", "update")],
                    lambda d: (shutil.rmtree(d, ignore_errors=True), os.makedirs(d)), None)
        diff.cwd = old
        create_alternate([diff], rounds, os.path.join(scratch, "create"), "update")
        created.append(("update", text, [diff]))
    shutil.rmtree(scratch, ignore_errors=True)
    return render(applied, created, rounds)


def render(applied, created, rounds):
    of = f"{rounds} rounds" if rounds != 1 else "1 round"
    lines = [f"Applying into an empty folder (the update: into a copy of the old tree): medians of {of}, "
             "the tools in alternation (the order turned each round), caches warm, a `sync` before each "
             "run. \"+ sync\" is the time to the end of a `sync` run right after the tool; the same run "
             "without it is the time to the tool's exit. mendkit syncs by itself and is shown as it is; under "
             "eatmydata its syncs do nothing. Ratios are to `cp -a` + sync (to `rsync -a --inplace` + sync for "
             "the update) and to tar.zst + sync (`tar -I zstd -xf`, the file made with `tar -I 'zstd -T0 -3' "
             "-cf`). Peak memory is GNU time's maximum resident size.", ""]
    lines.append("| workload | tool | s | / cp -a + sync | / tar.zst + sync | peak MiB |")
    lines.append("|---|---|---:|---:|---:|---:|")
    goals = []
    for name, text, tools in applied:
        by = {t.name: t for t in tools}
        base = by["rsync -a --inplace"] if name == "update" else by["cp -a"]
        base_s = median(base.synced)
        tar = by.get("tar.zst")
        tar_s = median(tar.synced) if tar else None
        rows = []
        for t in tools:
            if t.name.startswith("mendkit"):
                rows.append((t.name, median(t.exit), t))
                if t.name != "mendkit":
                    rows.append((t.name + " + sync", median(t.synced), t))
            else:
                rows.append((t.name + " + sync", median(t.synced), t))
                rows.append((t.name, median(t.exit), t))
        first = True
        for label, s, t in rows:
            ratio_tar = f"{s / tar_s:.2f}" if tar_s else ""
            lines.append(f"| {text if first else ''} | {label} | {s:.2f} | {s / base_s:.2f} | {ratio_tar} | "
                         f"{max(t.peaks) / 1024:.0f} |")
            first = False
        m = by["mendkit"]
        ms = median(m.exit)
        goal = f"- {name}: mendkit {ms:.2f} s, {ms / base_s:.2f} x {base.name} + sync"
        if tar_s:
            goal += f", {ms / tar_s:.2f} x tar.zst + sync"
        goal += f"; peak {max(m.peaks) / 1024:.0f} MiB"
        goals.append(goal)
    lines += ["", "mendkit against its peers (goals: the tree at most 1.3 x cp -a + sync; every workload at most "
              "1.0 x tar.zst + sync; the update at most rsync + sync; memory at most 64 MB):"] + goals
    lines += ["", f"Creating the same inputs: medians of {of}, in alternation, run in the workload's "
              "folder; the update with `mendpack diff` from the old tree to the new. Ratios are to "
              "`tar -cf - | zstd -T0 -3` and to `zip -9 -r`.", ""]
    lines.append("| workload | tool | s | / tar \\| zstd -3 | / zip -9 | bytes | peak MiB |")
    lines.append("|---|---|---:|---:|---:|---:|---:|")
    for name, text, tools in created:
        by = {t.name: t for t in tools}
        tz = by.get("tar | zstd -T0 -3")
        zp = by.get("zip -9 -r")
        first = True
        for t in tools:
            s = median(t.exit)
            rt = f"{s / median(tz.exit):.2f}" if tz else ""
            rz = f"{s / median(zp.exit):.2f}" if zp else ""
            label = t.name.replace("|", "\\|")
            lines.append(f"| {text if first else ''} | {label} | {s:.2f} | {rt} | {rz} | {t.size:,} | "
                         f"{max(t.peaks) / 1024:.0f} |")
            first = False
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "corpus":
        corpus(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        text = run(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
        print(text)
        with open(os.path.join(os.path.abspath(sys.argv[2]), "apply.md"), "w") as f:
            f.write(text)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
