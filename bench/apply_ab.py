#!/usr/bin/env python3
"""Applying the benchmark corpora's patches with several builds of mendkit, side by side.

    bench/apply_ab.py WORK NAME=MENDKIT [NAME=MENDKIT ...] [--rounds N] [--updates MENDPACK | --patch PATCH REF]

WORK is a bench/run.sh work folder after a run of the archive job (its corpora and the patches
WORK/out/CORPUS/corpus.mkp). Each round applies each corpus's patch once with every build, in
alternating order, into a fresh folder holding the reference file, after a sync; the medians and
their ratios to the first build are printed. For comparing a change to the apply path with the
commit before it (build each with bench/run.sh's settings, MENDKIT_BENCH_BUILD_DIR).

With --patch PATCH REF, WORK is not read: PATCH (a tree patch of a folder made with
`mendpack patch -R`, say) is applied into a fresh folder holding a copy of the file REF, under
REF's name.

With --updates, WORK is a bench/updates.sh work folder instead: MENDPACK makes one
`mendpack diff` patch of each release pair in WORK/updates/ (BENCH_UPDATE_PAIRS, as there),
and each round applies it with every build into a fresh copy of the old release.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    args = sys.argv[1:]
    rounds = 7
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if len(args) < 2:
        sys.exit(__doc__)
    mendpack = None
    if "--updates" in args:
        at = args.index("--updates")
        mendpack = args[at + 1]
        del args[at:at + 2]
    single = None
    if "--patch" in args:
        at = args.index("--patch")
        single = (os.path.abspath(args[at + 1]), os.path.abspath(args[at + 2]))
        del args[at:at + 3]
    work, builds = args[0], [a.split("=", 1) for a in args[1:]]
    scratch = tempfile.mkdtemp(prefix="apply-ab-")
    try:
        if single is not None:
            patch, ref = single

            def fresh_ref(dest):
                os.makedirs(dest)
                shutil.copy(ref, dest)

            alternate(os.path.basename(patch), builds, rounds, patch, os.path.join(scratch, "x"), fresh_ref)
            return
        if mendpack is not None:
            updates(work, builds, rounds, mendpack, scratch)
            return
        for corpus in ("big", "small"):
            patch = os.path.join(work, "out", corpus, "corpus.mkp")
            if not os.path.exists(patch):
                continue
            with open(os.path.join(work, corpus + ".manifest.tsv")) as f:
                ref = f.read().splitlines()[1].split("\t")[0]

            def fresh(dest, ref=ref):
                os.makedirs(dest)
                shutil.copy(os.path.join(work, corpus, ref), dest)

            alternate(corpus, builds, rounds, patch, os.path.join(scratch, "x"), fresh)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def alternate(label, builds, rounds, patch, dest, fresh):
    """Applies `patch` with every build in each round, in alternating order, each time into
    `dest` made anew by fresh(dest) and synced; prints the medians and their ratios."""
    times = {name: [] for name, _ in builds}
    for r in range(rounds):
        order = builds if r % 2 == 0 else list(reversed(builds))
        for name, program in order:
            shutil.rmtree(dest, ignore_errors=True)
            fresh(dest)
            os.sync()
            start = time.monotonic()
            subprocess.run([program, patch], cwd=dest, check=True, stdout=subprocess.DEVNULL)
            times[name].append(time.monotonic() - start)
    first = statistics.median(times[builds[0][0]])
    print(f"{label}: medians of {rounds} rounds")
    for name, _ in builds:
        m = statistics.median(times[name])
        print(f"  {name:12s} {m:7.3f} s  {m / first:5.2f}")


def updates(work, builds, rounds, mendpack, scratch):
    only = os.environ.get("BENCH_UPDATE_PAIRS", "").split()
    top = os.path.join(os.path.abspath(work), "updates")
    for pair in sorted(os.listdir(top)):
        old = os.path.join(top, pair, "old")
        if (only and pair not in only) or not os.path.isdir(old):
            continue
        patch = os.path.join(scratch, pair + ".patch")
        ref = sorted(f for f in os.listdir(old) if os.path.isfile(os.path.join(old, f)))[0]
        subprocess.run([mendpack, "diff", "-q", "-o", patch, "-r", ref, old, os.path.join(top, pair, "new")],
                       cwd=old, check=True)
        alternate(pair, builds, rounds, patch, os.path.join(scratch, "x"),
                  lambda dest, old=old: shutil.copytree(old, dest))


if __name__ == "__main__":
    main()
