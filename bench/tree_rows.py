#!/usr/bin/python3
"""The benchmark's tree rows: Tessarin-batch over trees of many small
sources (1,000 a directory, each one record of 1 byte), against find and
cp -r over the same tree.

bench/run calls rows() after its own workloads. For each tree (20,000 and
200,000 files; 1,000 and 5,000 with --quick) it times, in turns, find
-type f, cp -r, a dry run (--dry-run --json), conversions under --out-dir
with -j 1 and -j 8, and a --skip-existing rerun over the converted tree,
and prints each one's median time and peak resident memory, the ratios to
find and cp, and how many bytes a file the peak grows by between the two
trees (the target: 100 at most). Then the time of the first output of the
larger tree's -j 8 conversion as a share of the run (the target: 2 % at
most), and, under strace when it is installed, the directory opens of a
chain 1,500 directories deep with a source every 100 levels, per
directory (the target: 3 at most), beside find's. Nothing is asserted
about time or memory: the status is 1 only when a run fails.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PER_DIRECTORY = 1000
CHAIN = 1500
# One KOVA record of 1 byte: the lead byte, a 1-byte header, the data and
# its trailer.
SOURCE = bytes([0xFD, 0x08, 0xCE, 0x56, 0x0C])


def make_tree(root, files):
    os.makedirs(root)
    for i in range(files):
        directory = os.path.join(root, "d%04d" % (i // PER_DIRECTORY))
        if i % PER_DIRECTORY == 0:
            os.mkdir(directory)
        with open(os.path.join(directory, "f%06d.kova" % i), "wb") as out:
            out.write(SOURCE)


def measured(argv, before=None):
    """Elapsed seconds and peak RSS (KiB) of one run, the memory as
    /usr/bin/time tells it (the rusage of a child forked from this interpreter would
    count the interpreter's pages before the exec); fails on a status."""
    if before:
        before()
    with tempfile.NamedTemporaryFile("r") as figures:
        started = time.perf_counter()
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o",
                                figures.name] + argv,
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        seconds = time.perf_counter() - started
        if child.returncode != 0:
            raise RuntimeError("%s: status %d: %s" % (
                " ".join(argv), child.returncode, child.stderr.decode()))
        kib = figures.read().split()[-1]
    return seconds, int(kib)


def remove(path):
    """rm -rf: a chain deeper than Python's recursion is removed too."""
    subprocess.run(["rm", "-rf", path], check=True)


def tree_rows(batch, workdir, files, reps):
    tree = os.path.join(workdir, "tree%d" % files)
    copy = os.path.join(workdir, "copy%d" % files)
    out = os.path.join(workdir, "out%d" % files)
    make_tree(tree, files)
    gone = lambda path: (lambda: remove(path))
    tools = [
        ("find -type f", ["find", tree, "-type", "f"], None),
        ("cp -r", ["cp", "-r", tree, copy], gone(copy)),
        ("batch --dry-run --json", [batch, "--dry-run", "--json", tree], None),
        ("batch -j 1", [batch, "-j", "1", "--out-dir", out, tree], gone(out)),
        ("batch -j 8", [batch, "-j", "8", "--out-dir", out, tree], gone(out)),
    ]
    resume = ("batch -j 8 --skip-existing",
              [batch, "-j", "8", "--skip-existing", "--out-dir", out, tree],
              None)
    figures = {name: [] for name, _, _ in tools + [resume]}
    for rep in range(reps):
        turned = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for name, argv, before in turned:
            figures[name].append(measured(argv, before))
        # The rerun finds the -j 8 conversion's outputs.
        measured(tools[-1][1], tools[-1][2])
        figures[resume[0]].append(measured(resume[1]))
    remove(copy)
    medians = {name: (statistics.median(t for t, _ in runs),
                      statistics.median(m for _, m in runs))
               for name, runs in figures.items()}
    print("tree of %d files (%d a directory):" % (files, PER_DIRECTORY))
    find_time, cp_time = medians["find -type f"][0], medians["cp -r"][0]
    for name, (seconds, kib) in medians.items():
        print("  %-28s %8.3f s %9.1f MiB   %7.2f x find %6.2f x cp" % (
            name, seconds, kib / 1024, seconds / find_time, seconds / cp_time))
    j1, j8 = medians["batch -j 1"][0], medians["batch -j 8"][0]
    print("  -j 8 over -j 1: %.2f times faster (target 3, where the machine "
          "has the cores); --skip-existing rerun %.2f x find (target 8)" % (
              j1 / j8, medians[resume[0]][0] / find_time))
    return tree, out, medians


def first_output_share(batch, tree, out):
    """The first per-file line's time as a share of a -j 8 run."""
    remove(out)
    started = time.perf_counter()
    child = subprocess.Popen([batch, "-j", "8", "--json", "--out-dir", out,
                              tree], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    first = None
    for line in child.stdout:
        if first is None and line.startswith(b'{"'):
            first = time.perf_counter() - started
    child.wait()
    whole = time.perf_counter() - started
    return first, whole


def chain_opens(batch, workdir):
    """Directory opens (openat) under strace of a 1500-deep chain, per
    directory, for a dry run, a conversion under --out-dir and find."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    top = os.path.join(workdir, "chain")
    out = os.path.join(workdir, "chain-out")
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(1, CHAIN + 1):
        os.mkdir("d", dir_fd=fd)
        next_fd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = next_fd
        if level % 100 == 0:
            file = os.open("x.kova", os.O_WRONLY | os.O_CREAT, 0o644,
                           dir_fd=fd)
            os.write(file, SOURCE)
            os.close(file)
    os.close(fd)
    counts = {}
    for name, argv in (("batch --dry-run", [batch, "--dry-run", top]),
                       ("batch --out-dir", [batch, "--no-sync", "--out-dir",
                                            out, top]),
                       ("find -type f", ["find", top, "-type", "f"])):
        log = os.path.join(workdir, "strace.log")
        subprocess.run([strace, "-f", "-qq", "-e", "trace=openat", "-o", log]
                       + argv, stdout=subprocess.DEVNULL, check=True)
        with open(log) as lines:
            counts[name] = sum(1 for line in lines
                               if "O_DIRECTORY" in line and "= -1" not in line)
        os.remove(log)
    remove(out)
    remove(top)
    return counts


def rows(batch, workdir, quick, reps):
    sizes = (1000, 5000) if quick else (20000, 200000)
    made = []
    try:
        small = tree_rows(batch, workdir, sizes[0], reps)
        made += [small[0], small[1]]
        large = tree_rows(batch, workdir, sizes[1], reps)
        made += [large[0], large[1]]
        growth = sizes[1] - sizes[0]
        for name in ("batch --dry-run --json", "batch -j 8",
                     "batch -j 8 --skip-existing"):
            slope = (large[2][name][1] - small[2][name][1]) * 1024 / growth
            print("peak memory of %s grows %.1f bytes a file from %d to %d "
                  "files (target 100 at most)" % (name, slope, sizes[0],
                                                  sizes[1]))
        first, whole = first_output_share(batch, large[0], large[1])
        if first is not None:
            print("first output of -j 8 on %d files after %.3f s of %.3f s: "
                  "%.1f %% (target 2 %% at most)" % (
                      sizes[1], first, whole, 100 * first / whole))
        counts = chain_opens(batch, workdir)
        if counts is None:
            print("directory opens of a %d-deep chain: strace not installed"
                  % CHAIN)
        else:
            for name, count in counts.items():
                print("directory opens of a %d-deep chain, %s: %d, %.2f a "
                      "directory (target 3 at most)" % (
                          CHAIN, name, count, count / CHAIN))
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        print("tree rows: %s" % error)
        return 1
    finally:
        for path in made:
            remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(rows(sys.argv[1], sys.argv[2], "--quick" in sys.argv[3:], 3))
