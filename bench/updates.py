#!/usr/bin/env python3
"""The update corpus and the side-by-side measurement of update patches (bench/updates.sh).

  updates.py corpus WORK       fetch the release pairs with `npm pack` and flatten them
                               into WORK/updates/NAME/{old,new}/
  updates.py run WORK BIN      measure every pair, print the table, write WORK/updates.md
  updates.py changes TOP       list OLD NEW of every new or changed file of one pair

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


def timed(argv, cwd=None, stdout=None):
    """Runs argv under GNU time: (wall seconds, peak resident KiB). The seconds are taken with
    the monotonic clock around the run, since GNU time's own figure comes in 10 ms steps and
    rounds a run of 2 ms (the peers run once per file) to nothing."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        subprocess.run(["sync"])
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", t.name] + argv, cwd=cwd,
                           stdout=stdout or subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if r.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
        return seconds, int(t.read().split()[-1])


class Result:
    def __init__(self):
        self.size = 0
        self.create = []
        self.apply = []
        self.memory_create = 0
        self.memory_apply = 0


def same_files(changed, folder):
    for name, _, new in changed:
        if not same(os.path.join(folder, name), new):
            raise RuntimeError(f"{folder}: {name} is not the new release's")


def has_diff(bins):
    r = subprocess.run([os.path.join(bins, "mendpack"), "--help"], capture_output=True, text=True)
    return re.search(r"^\s+diff\s", r.stdout, re.M) is not None


def run_mendpack(kind, top, changed, bins, scratch, res):
    """mendpack diff (or today's whole-file mendpack patch) and mendkit applying it to a copy
    of the old release."""
    old, new = os.path.join(top, "old"), os.path.join(top, "new")
    patch = os.path.join(scratch, "update.patch")
    if os.path.exists(patch):
        os.remove(patch)
    ref = files_of(old)[0]
    mendpack, mendkit = os.path.join(bins, "mendpack"), os.path.join(bins, "mendkit")
    if kind == "diff":
        argv = [mendpack, "diff", "-q", "-o", patch, "-r", ref, old, new]
    else:
        argv = [mendpack, "patch", "-q", "-b", "-o", patch, "-r", ref] + [n for _, _, n in changed]
    s, kib = timed(argv, cwd=old)
    res.create.append(s)
    res.memory_create = max(res.memory_create, kib)
    res.size = os.path.getsize(patch)
    install = os.path.join(scratch, "install")
    shutil.rmtree(install, ignore_errors=True)
    shutil.copytree(old, install)
    s, kib = timed([mendkit, patch], cwd=install)
    res.apply.append(s)
    res.memory_apply = max(res.memory_apply, kib)
    same_files(changed, install)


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
    res.create.append(s - sum(float(x) for x in re.findall(r"dec ([0-9.]+)s", text)))
    res.apply.append(sum(float(x) for x in re.findall(r"dec ([0-9.]+)s", text)))
    res.memory_create = max(res.memory_create, kib)


# Each peer: how it makes a patch of one file and applies it.
PEERS = {
    "bsdiff": (lambda o, n, p: ["bsdiff", o, n, p], lambda o, p, out: ["bspatch", o, out, p]),
    "xdelta3 -9": (lambda o, n, p: ["xdelta3", "-9", "-e", "-f", "-s", o, n, p],
                   lambda o, p, out: ["xdelta3", "-d", "-f", "-s", o, p, out]),
    "zstd -19 --long=31 --patch-from": (
        lambda o, n, p: ["zstd", "-q", "-f", "-19", "--long=31", f"--patch-from={o}", n, "-o", p],
        lambda o, p, out: ["zstd", "-q", "-f", "-d", "--long=31", f"--patch-from={o}", p, "-o", out]),
}


def run_peer(name, changed, scratch, res):
    make, apply = PEERS[name]
    empty = os.path.join(scratch, "empty")
    open(empty, "wb").close()
    create = applied = 0.0
    res.size = 0
    for i, (fname, o, n) in enumerate(changed):
        patch = os.path.join(scratch, f"{i}.patch")
        out = os.path.join(scratch, f"{i}.out")
        s, kib = timed(make(o or empty, n, patch))
        create += s
        res.memory_create = max(res.memory_create, kib)
        res.size += os.path.getsize(patch)
        s, kib = timed(apply(o or empty, patch, out))
        applied += s
        res.memory_apply = max(res.memory_apply, kib)
        if not same(out, n):
            raise RuntimeError(f"{name} rebuilt {fname} wrongly")
        os.remove(out)
        os.remove(patch)
    res.create.append(create)
    res.apply.append(applied)


def run(work, bins):
    rounds = int(os.environ.get("BENCH_UPDATE_ROUNDS", 3))
    only = os.environ.get("BENCH_UPDATE_PAIRS", "").split()
    diff = has_diff(bins)
    ours = "mendpack diff" if diff else "mendpack diff (codec alone)"
    tools = [ours, "mendpack patch (whole files)"] + list(PEERS)
    table = []
    for name, package, old, new, taken, kind in PAIRS:
        if only and name not in only:
            continue
        top = os.path.join(work, "updates", name)
        changed = changes(top)
        scratch = os.path.join(work, "updates-run", name)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        results = {t: Result() for t in tools}
        for r in range(rounds):
            for t in tools:  # in alternation, round after round
                log(f"{name} round {r + 1}/{rounds}: {t}")
                if t == ours:
                    if diff:
                        run_mendpack("diff", top, changed, bins, scratch, results[t])
                    else:
                        run_codec(top, changed, bins, scratch, results[t])
                elif t.startswith("mendpack patch"):
                    run_mendpack("patch", top, changed, bins, scratch, results[t])
                else:
                    run_peer(t, changed, scratch, results[t])
        new_bytes = sum(os.path.getsize(n) for _, _, n in changed)
        label = f"{package} {old} -> {new}, {kind}: {len(changed)} files changed, {new_bytes:,} B"
        table.append((name, label, results))
    return render(table, tools, ours, rounds)


def render(table, tools, ours, rounds):
    peers = list(PEERS)
    lines = [f"Update patches: medians of {rounds} rounds, tools in alternation. Ratios are to the "
             "best peer (smallest patch) of the same pair; times and memory of the peers are "
             "summed (times) or the largest (memory) over the changed files.", ""]
    lines.append("| pair | tool | patch bytes | size / best peer | create s | create / bsdiff | "
                 "apply s | apply / bspatch | create MiB | apply MiB |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    sums = {t: 0 for t in tools}
    best_sum = 0
    goals = []
    for name, label, results in table:
        best = min(results[p].size for p in peers)
        best_sum += best
        bs = results["bsdiff"]
        for t in tools:
            r = results[t]
            sums[t] += r.size
            c, a = statistics.median(r.create), statistics.median(r.apply)
            bc, ba = statistics.median(bs.create), statistics.median(bs.apply)
            lines.append(f"| {name} | {t} | {r.size:,} | {r.size / best:.3f} | {c:.2f} | "
                         f"{c / bc if bc else 0:.2f} | {a:.2f} | {a / ba if ba else 0:.2f} | "
                         f"{r.memory_create / 1024:.0f} | {r.memory_apply / 1024:.0f} |")
        o = results[ours]
        goals.append(f"- {name}: patch {o.size / best:.3f} of the best peer's; creating "
                     f"{statistics.median(o.create) / statistics.median(bs.create):.2f} of bsdiff's time "
                     f"in {o.memory_create / max(bs.memory_create, 1):.2f} of its memory; applying "
                     f"{statistics.median(o.apply) / max(statistics.median(bs.apply), 1e-9):.2f} of "
                     f"bspatch's time, peak {o.memory_apply / 1024:.0f} MiB")
    lines.append("")
    lines.append("| all pairs | patch bytes | / best peer per pair, summed |")
    lines.append("|---|---:|---:|")
    for t in tools:
        lines.append(f"| {t} | {sums[t]:,} | {sums[t] / best_sum:.3f} |")
    lines.append("")
    lines.append("Pairs:")
    for name, label, _ in table:
        lines.append(f"- {name}: {label}")
    lines.append("")
    lines.append(f"{ours}:")
    lines += goals
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "corpus":
        corpus(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        text = run(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
        print(text)
        with open(os.path.join(os.path.abspath(sys.argv[2]), "updates.md"), "w") as f:
            f.write(text)
    elif len(sys.argv) == 3 and sys.argv[1] == "changes":
        for name, o, n in changes(os.path.abspath(sys.argv[2])):
            print(o or "/dev/null", n)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
