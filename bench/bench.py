#!/usr/bin/env python3
"""Corpus building and side-by-side measurements for bench/run.sh.

  bench.py corpus WORK     build the corpora and the reference file under WORK (kept when the
                           settings are unchanged)
  bench.py run WORK BIN    measure, print the table and write WORK/results.md

Settings come from the environment; see bench/README.md.
"""
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20


def env_int(name, default):
    return int(os.environ.get(name, default))


SETTINGS = {
    "BENCH_BIG_MB": env_int("BENCH_BIG_MB", 256),
    "BENCH_SMALL_FILES": env_int("BENCH_SMALL_FILES", 10000),
    "BENCH_REF_MB": env_int("BENCH_REF_MB", 1024),
    "BENCH_SEED": env_int("BENCH_SEED", 1),
}
# Where the big corpus is drawn from, with each root's share of its bytes.
BIG_ROOTS = [("/usr/lib", 0.55), ("/usr/bin", 0.15), ("/usr/share/doc", 0.15), ("/usr/include", 0.15)]
TEXT_ROOTS = ["/usr/include", "/usr/share/doc"]
BIG_FILE_LIMIT = 8 * MiB  # no single file may dominate the corpus
FIXED_MTIME = 1700000000  # every copied file gets this time, so archives depend on content only


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def regular_files(root):
    """Every regular, readable file under root (no symbolic links), sorted by path."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        dirnames.sort()
        for f in filenames:
            p = os.path.join(dirpath, f)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if not os.path.isfile(p) or os.path.islink(p) or not os.access(p, os.R_OK):
                continue
            out.append((p, st.st_size))
    out.sort()
    return out


def sizes(seed, low, high):
    """Sizes from low to high bytes drawn by a fixed linear congruential generator: the same
    sequence on every run."""
    state = seed
    while True:
        state = (state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        yield low + (state >> 33) % (high - low + 1)


def under_time(argv, cwd=None, stdout=subprocess.DEVNULL):
    """Runs argv under GNU time: (the finished process, wall seconds, peak resident KiB). The
    seconds come from the monotonic clock around the run, since GNU time's own figure comes in
    10 ms steps; its peak is read only when the run succeeded (else 0)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        start = time.perf_counter()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", t.name] + argv, cwd=cwd,
                           stdout=stdout, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        return r, seconds, int(t.read().split()[-1]) if r.returncode == 0 else 0


def median(v):
    return statistics.median(v) if v else float("nan")


def flat_name(counter, path):
    base = re.sub(r"[^A-Za-z0-9._+-]", "_", os.path.basename(path))[:80]
    return f"{counter:05d}_{base}"


def pick_by_stride(files, quota):
    """Every k-th file of the sorted list (k from the share wanted), then the rest in order,
    until the quota of bytes is reached."""
    files = [f for f in files if 0 < f[1] <= BIG_FILE_LIMIT]
    total = sum(s for _, s in files)
    if total == 0:
        return []
    k = max(1, total // max(quota, 1))
    chosen, got = [], 0
    for phase in range(k):
        for i in range(phase, len(files), k):
            if got >= quota:
                return chosen
            chosen.append(files[i])
            got += files[i][1]
    return chosen


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MiB), b""):
            h.update(chunk)
    return h.hexdigest()


def write_manifest(folder, entries, manifest):
    with open(manifest, "w") as m:
        m.write("name\tsize\tsha256\tsource\n")
        for name, source in entries:
            p = os.path.join(folder, name)
            m.write(f"{name}\t{os.path.getsize(p)}\t{sha256(p)}\t{source}\n")


def build_big(work):
    folder = os.path.join(work, "big")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    target = SETTINGS["BENCH_BIG_MB"] * MiB
    picked = []
    for root, share in BIG_ROOTS:
        picked += pick_by_stride(regular_files(root), int(target * share))
    entries = []
    for n, (src, _) in enumerate(picked):
        name = flat_name(n, src)
        dst = os.path.join(folder, name)
        try:
            shutil.copyfile(src, dst)
        except OSError:
            continue
        os.utime(dst, (FIXED_MTIME, FIXED_MTIME))
        entries.append((name, src))
    write_manifest(folder, entries, os.path.join(work, "big.manifest.tsv"))
    log(f"corpus big: {len(entries)} files")


def looks_like_text(path):
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return False
    return len(head) > 0 and b"\0" not in head and not path.endswith((".gz", ".xz", ".bz2", ".zst"))


def build_small(work):
    folder = os.path.join(work, "small")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    count = SETTINGS["BENCH_SMALL_FILES"]
    sources = [p for root in TEXT_ROOTS for p, s in regular_files(root) if s >= 512 and looks_like_text(p)]
    # A fixed linear congruential generator draws the sizes, 512 to 4096 bytes.
    draw = sizes(SETTINGS["BENCH_SEED"], 512, 4096)

    total = sum(os.path.getsize(p) for p in sources)
    k = max(1, total // (count * 2304 * 2))  # spread the cuts over the whole list
    order = [sources[i] for phase in range(k) for i in range(phase, len(sources), k)]
    entries, n = [], 0
    for src in order:
        if n >= count:
            break
        with open(src, "rb") as f:
            data = f.read()
        pos = 0
        while n < count:
            size = next(draw)
            if pos + size > len(data):
                break
            name = f"{n:05d}_{re.sub(r'[^A-Za-z0-9._+-]', '_', os.path.basename(src))[:60]}"
            dst = os.path.join(folder, name)
            with open(dst, "wb") as out:
                out.write(data[pos:pos + size])
            os.utime(dst, (FIXED_MTIME, FIXED_MTIME))
            entries.append((name, f"{src}@{pos}"))
            pos += size
            n += 1
    write_manifest(folder, entries, os.path.join(work, "small.manifest.tsv"))
    log(f"corpus small: {len(entries)} files")


def build_reference(work):
    """The big corpus's files in manifest order, repeated, cut to the size wanted."""
    want = SETTINGS["BENCH_REF_MB"] * MiB
    names = manifest_names(work, "big")
    out_path = os.path.join(work, "ref.bin")
    got = 0
    with open(out_path, "wb") as out:
        while got < want:
            for name in names:
                with open(os.path.join(work, "big", name), "rb") as f:
                    data = f.read(want - got)
                out.write(data)
                got += len(data)
                if got >= want:
                    break
    log(f"reference file: {got} bytes")


def manifest_names(work, corpus):
    with open(os.path.join(work, f"{corpus}.manifest.tsv")) as m:
        next(m)
        return [line.split("\t", 1)[0] for line in m]


def corpus(work):
    os.makedirs(work, exist_ok=True)
    stamp = os.path.join(work, "corpus.stamp")
    want = "\n".join(f"{k}={v}" for k, v in sorted(SETTINGS.items())) + "\n"
    if os.path.exists(stamp) and open(stamp).read() == want:
        log("corpora up to date")
        return
    if os.path.exists(stamp):
        os.remove(stamp)
    build_big(work)
    build_small(work)
    build_reference(work)
    with open(stamp, "w") as f:
        f.write(want)


# ---------------------------------------------------------------------------------------------
# Measurements


class Job:
    """One tool's command for one job: prepare (untimed), run (timed), optional check."""

    def __init__(self, tool, argv, cwd, prepare=None, shell=False):
        self.tool, self.argv, self.cwd, self.prepare, self.shell = tool, argv, cwd, prepare, shell
        self.times, self.peaks, self.outputs = [], [], []


def timed(job, work):
    if job.prepare:
        job.prepare()
    # What the previous job wrote or removed goes to disk now, not while this one is timed.
    os.sync()
    r, dt, peak = under_time(["bash", "-c", job.argv] if job.shell else job.argv, cwd=job.cwd,
                             stdout=subprocess.PIPE)
    if r.returncode != 0:
        sys.exit(f"{job.tool} failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    job.times.append(dt)
    job.peaks.append(peak)
    job.outputs.append(r.stdout)


def alternate(jobs, rounds, work, label):
    for r in range(rounds):
        for job in jobs:
            timed(job, work)
        log(f"{label}: round {r + 1}/{rounds}: " +
            ", ".join(f"{j.tool} {j.times[-1]:.2f}s" for j in jobs))


def fresh(folder, seed_from=None, seed_name=None):
    def go():
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if seed_from:
            shutil.copyfile(seed_from, os.path.join(folder, seed_name))
    return go


def same_tree(a, b):
    r = subprocess.run(["diff", "-rq", a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode == 0, r.stdout.decode(errors="replace")[:1000]


def measure_corpus(work, bins, name, rounds, create_rounds, rows):
    src = os.path.join(work, name)
    out = os.path.join(work, "out", name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    files = manifest_names(work, name)
    ref = files[0]
    patch = os.path.join(out, "corpus.mkp")
    zipf = os.path.join(out, "corpus.zip")
    zst = os.path.join(out, "corpus.tar.zst")
    tgz = os.path.join(out, "corpus.tar.gz")

    def rm(p):
        return lambda: os.path.exists(p) and os.remove(p)

    create = [
        Job("mendpack", [bins["mendpack"], "patch", "-o", patch, "-r", ref] + files, src, rm(patch)),
        Job("zip -9", ["zip", "-9", "-q", "-r", zipf, "."], src, rm(zipf)),
        Job("tar zstd -19", ["tar", "-I", "zstd -19 -T1", "-cf", zst, "."], src, rm(zst)),
        Job("tar gz", ["tar", "-czf", tgz, "."], src, rm(tgz)),
    ]
    alternate(create, create_rounds, work, f"create {name}")

    dest = os.path.join(work, "out", name + ".x")
    extract = [
        Job("mendkit", [bins["mendkit"], patch], dest, fresh(dest, os.path.join(src, ref), ref)),
        Job("unzip", ["unzip", "-q", zipf, "-d", dest], work, fresh(dest)),
        Job("tar zstd", ["tar", "-I", "zstd", "-xf", zst, "-C", dest], work, fresh(dest)),
        Job("tar gz", ["tar", "-xzf", tgz, "-C", dest], work, fresh(dest)),
    ]
    # Each tool's result is checked once against the corpus before it is timed.
    for job in extract:
        job.prepare()
        subprocess.run(job.argv, cwd=job.cwd, check=True, stdout=subprocess.DEVNULL)
        ok, diff = same_tree(src, dest)
        if not ok:
            sys.exit(f"{job.tool} did not reproduce the {name} corpus:\n{diff}")
    alternate(extract, rounds, work, f"extract {name}")
    shutil.rmtree(dest, ignore_errors=True)

    sizes = {"mendpack": patch, "zip -9": zipf, "tar zstd -19": zst, "tar gz": tgz}
    corpus_bytes = sum(os.path.getsize(os.path.join(src, f)) for f in files)
    zip_time = median(create[1].times)
    zip_size = os.path.getsize(zipf)
    rows.append(("table", f"create {name} ({len(files)} files, {corpus_bytes / 1e6:.1f} MB)"))
    for job in create:
        size = os.path.getsize(sizes[job.tool])
        rows.append(("create", job.tool, median(job.times), median(job.times) / zip_time,
                     size, size / zip_size))
    unzip = extract[1]
    tzst = extract[2]
    rows.append(("table", f"extract {name} into an empty folder"))
    for job in extract:
        rows.append(("extract", job.tool, median(job.times), median(job.times) / median(unzip.times),
                     median(job.times) / median(tzst.times), max(job.peaks),
                     max(job.peaks) / max(unzip.peaks)))


def measure_crc(work, bins, rounds, rows):
    ref = os.path.join(work, "ref.bin")
    jobs = [
        Job("CrcFile", [bins["crcbench"], "crcfile", ref], work),
        Job("cat > /dev/null", f"cat '{ref}' > /dev/null", work, shell=True),
        Job("getc table loop", [bins["crcbench"], "getc", ref], work),
        Job("zlib crc32", [bins["crcbench"], "zlib", ref], work),
    ]
    alternate(jobs, rounds, work, "crc")
    values = {j.tool: j.outputs[0].decode().strip() for j in jobs if j.outputs[0].strip()}
    if len(set(values.values())) != 1:
        sys.exit(f"CRC values differ: {values}")
    cat = median(jobs[1].times)
    size = os.path.getsize(ref)
    rows.append(("table", f"CRC-32 of a {size / MiB:.0f} MiB file, page cache warm ({next(iter(values.values()))})"))
    for job in jobs:
        rows.append(("crc", job.tool, median(job.times), median(job.times) / cat, size / median(job.times) / 1e9))


def measure_levels(work, bins):
    """The block compression at several zstd levels on the big corpus (one thread)."""
    levels = os.environ.get("BENCH_LEVELS", "3 9 12 15 17 19").split()
    names = "\n".join(os.path.join(work, "big", n) for n in manifest_names(work, "big")) + "\n"
    r = subprocess.run([bins["levels"]] + levels, input=names.encode(), stdout=subprocess.PIPE, check=True)
    return "\n**zstd level of the 64 KiB blocks, big corpus, one thread**\n\n```\n" + r.stdout.decode() + "```\n"


def render(rows, rounds, create_rounds):
    lines = [f"Medians of {rounds} alternating rounds ({create_rounds} for creating); caches warm."]
    for row in rows:
        kind = row[0]
        if kind == "table":
            lines += ["", f"**{row[1]}**", ""]
            header = None
            continue
        if kind == "create":
            header = "| tool | median s | time / zip -9 | size MB | size / zip -9 |"
            cells = f"| {row[1]} | {row[2]:.2f} | {row[3]:.2f} | {row[4] / 1e6:.2f} | {row[5]:.3f} |"
        elif kind == "extract":
            header = "| tool | median s | time / unzip | time / tar zstd | peak MiB | peak / unzip |"
            cells = (f"| {row[1]} | {row[2]:.3f} | {row[3]:.2f} | {row[4]:.2f} | {row[5] / 1024:.1f} |"
                     f" {row[6]:.2f} |")
        else:
            header = "| tool | median s | time / cat | GB/s |"
            cells = f"| {row[1]} | {row[2]:.3f} | {row[3]:.2f} | {row[4]:.2f} |"
        if lines[-1] == "":
            lines += [header, "|" + "---|" * (header.count("|") - 1)]
        lines.append(cells)
    return "\n".join(lines) + "\n"


def run(work, bindir):
    bins = {b: os.path.join(bindir, b) for b in ("mendpack", "mendkit", "crcbench", "levels")}
    rounds = env_int("BENCH_ROUNDS", 5)
    create_rounds = env_int("BENCH_CREATE_ROUNDS", 3)
    corpora = os.environ.get("BENCH_CORPORA", "big small").split()
    jobs = os.environ.get("BENCH_JOBS", "archive crc").split()
    rows = []
    if "archive" in jobs:
        for name in corpora:
            measure_corpus(work, bins, name, rounds, create_rounds, rows)
    if "crc" in jobs:
        measure_crc(work, bins, rounds, rows)
    text = render(rows, rounds, create_rounds) if rows else ""
    if "levels" in jobs:
        text += measure_levels(work, bins)
    with open(os.path.join(work, "results-" + "-".join(jobs) + ".md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "corpus":
        corpus(os.path.abspath(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "run":
        run(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    else:
        sys.exit(__doc__)
