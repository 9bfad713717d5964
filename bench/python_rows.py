#!/usr/bin/python3
"""The benchmark's Python rows: the tessarin module against scipy's
FortranFile on the same TEMI file, with the KOVA source beside it.

bench/run calls rows() after its own workloads; rows() runs this file as a
child under the interpreter the module was built for (the build's
TESSARIN_PYTHON_EXECUTABLE, else /usr/bin/python3), which generates the
files in the benchmark's directory, times each reader in turns and prints
the figures. On 200,000 records of 4-64 bytes: reading every record with
read_ints in a loop, and all at once with read_all, against
FortranFile.read_ints in a loop (the targets: 20 and 200 times faster),
and a plain loop over numpy.frombuffer for comparison. On records of
1 MiB: reading every record against numpy.fromfile of the whole file (the
target: 0.8 times its speed or better), and the peak memory of that
reading above the interpreter's own (the target: below 64 MiB), each
measured in a child process of its own. On records of 16 MiB (1 GiB;
128 MiB when quick): read_all against numpy.fromfile of the whole file
(the target: 0.8 times its speed or better). Nothing is asserted about time or
memory: the status is 1 only when a reader gives wrong records.
"""

import os
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def interpreter_of(build):
    """The interpreter the module in build was made for."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("TESSARIN_PYTHON_EXECUTABLE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "/usr/bin/python3"


def speed_rows(tools, times, size):
    """Prints each tool's median time and speed over size bytes; the first
    tool is the reference, and the module's rows say their target."""
    reference = statistics.median(times[tools[0][0]])
    for name, _ in tools:
        t = statistics.median(times[name])
        line = "    %-34s %8.3f s %8.0f MB/s" % (name, t, size / t / 1e6)
        if name == tools[0][0]:
            line += "   reference"
        else:
            line += "   %5.2f x numpy.fromfile's speed" % (reference / t)
            if name.startswith("tessarin"):
                line += " (target >= 0.8 x)"
        print(line)


def rows(build, workdir, quick, reps, seed):
    """Runs the Python rows in a child; gives back its exit status (0 when
    the module is not built: the rows are then left out, saying so)."""
    module_dir = os.path.join(build, "python", "tessarin")
    names = os.listdir(module_dir) if os.path.isdir(module_dir) else []
    if not any(n.startswith("_tessarin.") and n.endswith(".so") for n in names):
        print("Python rows: left out, the tessarin module is not built in " + build)
        return 0
    argv = [interpreter_of(build), os.path.abspath(__file__), build, workdir,
            "quick" if quick else "full", str(reps), str(seed)]
    sys.stdout.flush()
    return subprocess.call(argv)


# The child.

def small_files(workdir, count, seed):
    """count records of 4 to 64 bytes (whole 4-byte integers), as TEMI and
    as KOVA."""
    import numpy as np
    rng = np.random.default_rng(seed)
    lengths = (rng.integers(1, 17, count) * 4).tolist()
    data = rng.integers(0, 256, sum(lengths), dtype=np.uint8).tobytes()
    temi, kova = [], [b"\xfd"]
    at = 0
    for length in lengths:
        piece = data[at:at + length]
        at += length
        word = length.to_bytes(4, "little")
        temi.append(word + piece + word)
        if length < 64:
            header = bytes([length << 2])
            trailer = bytes([(length + 1) << 2])
        else:  # 64: a 2-byte header, s = 65, a 2-byte trailer of v = 66
            header = (length << 2 | 1).to_bytes(2, "little")
            trailer = bytes([66 >> 6, ((66 & 0x3F) << 2) | 1])
        kova.append(header + piece + trailer)
    paths = (os.path.join(workdir, "py-small.temi"),
             os.path.join(workdir, "py-small.kova"))
    for path, parts in zip(paths, (temi, kova)):
        with open(path, "wb") as f:
            f.write(b"".join(parts))
    return paths, lengths, data


def big_files(workdir, count, seed):
    """count records of 1 MiB, as TEMI and as KOVA (4-byte headers, 3-byte
    trailers)."""
    import numpy as np
    block = np.random.default_rng(seed).integers(0, 256, MIB, dtype=np.uint8).tobytes()
    word = MIB.to_bytes(4, "little")
    header = (MIB << 2 | 3).to_bytes(4, "little")
    v = 3 + MIB + 1
    trailer = bytes([(v >> 14) & 0xFF, (v >> 6) & 0xFF, ((v & 0x3F) << 2) | 2])
    paths = (os.path.join(workdir, "py-big.temi"),
             os.path.join(workdir, "py-big.kova"))
    with open(paths[0], "wb") as temi, open(paths[1], "wb") as kova:
        kova.write(b"\xfd")
        for _ in range(count):
            temi.write(word + block + word)
            kova.write(header + block + trailer)
    return paths, block


def timed_turns(tools, reps):
    """Runs each (name, call) once per repetition, the order turned by one
    place every time; gives each name's times and last result."""
    times = {name: [] for name, _ in tools}
    results = {}
    for rep in range(reps):
        turn = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for name, call in turn:
            started = time.perf_counter()
            results[name] = call()
            times[name].append(time.perf_counter() - started)
    return times, results


def peaks(interpreter, build, code):
    """The peak resident memory, in MiB, of a child that runs code and of
    one that only imports what it does."""
    prologue = ("import sys; sys.path.insert(0, %r); import numpy, tessarin\n"
                % os.path.join(build, "python"))

    # VmHWM of the process's own memory since its exec: the rusage figure
    # would count the parent's pages from before the exec too.
    epilogue = ("\nprint([l.split()[1] for l in open('/proc/self/status')"
                " if l.startswith('VmHWM:')][0])\n")

    def peak(body):
        out = subprocess.run([interpreter, "-c", prologue + body + epilogue],
                             capture_output=True, check=True, timeout=600)
        return int(out.stdout.split()[-1]) / 1024.0

    return peak(code), peak("pass")


def child(build, workdir, mode, reps, seed):
    sys.path.insert(0, os.path.join(build, "python"))
    import numpy as np
    import tessarin
    try:
        import scipy
        from scipy.io import FortranFile, FortranEOFError
    except ImportError:
        scipy = None
    quick = mode == "quick"
    small_count = 20000 if quick else 200000
    big_count = 64 if quick else 1024
    wrong = []

    print("Python rows: %s, tessarin from %s, numpy %s, %s" % (
        sys.executable, tessarin.__file__, np.__version__,
        "scipy %s" % scipy.__version__ if scipy else "no scipy (its rows are left out)"))

    # Many small records.
    (temi, kova), lengths, data = small_files(workdir, small_count, seed)

    def ff_read_ints():
        count = 0
        with FortranFile(temi, "r") as f:
            try:
                while True:
                    f.read_ints("<i4")
                    count += 1
            except FortranEOFError:
                return count

    def frombuffer_loop():
        with open(temi, "rb") as f:
            content = f.read()
        at, count, end = 0, 0, len(content)
        while at < end:
            length = int.from_bytes(content[at:at + 4], "little")
            np.frombuffer(content, "<i4", length // 4, at + 4)
            at += length + 8
            count += 1
        return count

    def read_ints(path):
        def call():
            count = 0
            with tessarin.open(path) as f:
                try:
                    while True:
                        f.read_ints()
                        count += 1
                except EOFError:
                    return count
        return call

    def read_all(path):
        return lambda: tessarin.read_all(path, "<i4")

    tools = [("tessarin read_ints loop, TEMI", read_ints(temi)),
             ("tessarin read_ints loop, KOVA", read_ints(kova)),
             ("tessarin read_all, TEMI", read_all(temi)),
             ("tessarin read_all, KOVA", read_all(kova)),
             ("numpy.frombuffer loop, TEMI", frombuffer_loop)]
    if scipy:
        tools.insert(0, ("FortranFile.read_ints loop, TEMI", ff_read_ints))
    small_reps = max(1, min(reps, 3))
    times, results = timed_turns(tools, small_reps)
    expected_ends = np.cumsum([0] + lengths) // 4
    for name, result in results.items():
        if "read_all" in name:
            values, bounds = result
            if values.tobytes() != data or bounds.tolist() != expected_ends.tolist():
                wrong.append(name)
        elif result != small_count:
            wrong.append(name)
    size = os.path.getsize(temi)
    print()
    print("  %d records of 4-64 bytes (TEMI %.1f MB), median of %d runs:" % (
        small_count, size / 1e6, small_reps))
    reference = statistics.median(times[tools[0][0]]) if scipy else None
    for name, _ in tools:
        t = statistics.median(times[name])
        line = "    %-34s %8.3f s %8.2f us/record %8.1f MB/s" % (
            name, t, t / small_count * 1e6, size / t / 1e6)
        if reference is not None and name != tools[0][0]:
            line += "   %7.1f x FortranFile" % (reference / t)
            if "read_ints" in name:
                line += " (target >= 20 x)"
            elif "read_all" in name:
                line += " (target >= 200 x)"
        elif reference is not None:
            line += "   reference"
        print(line)

    # Records of 1 MiB.
    (temi_big, kova_big), block = big_files(workdir, big_count, seed)

    def fromfile():
        return np.fromfile(temi_big, dtype=np.uint8).size

    def every_record(path):
        def call():
            count = 0
            with tessarin.open(path) as f:
                for record in f:
                    count += record.size == MIB
            return count
        return call

    def ff_records():
        count = 0
        with FortranFile(temi_big, "r") as f:
            try:
                while True:
                    count += f.read_record("u1").size == MIB
            except FortranEOFError:
                return count

    tools = [("numpy.fromfile, whole TEMI file", fromfile),
             ("tessarin every record, TEMI", every_record(temi_big)),
             ("tessarin every record, KOVA", every_record(kova_big))]
    if scipy:
        tools.append(("FortranFile.read_record loop, TEMI", ff_records))
    times, results = timed_turns(tools, reps)
    for name, result in results.items():
        if name.startswith("numpy"):
            if result != os.path.getsize(temi_big):
                wrong.append(name)
        elif result != big_count:
            wrong.append(name)
    with tessarin.open(kova_big) as f:
        if next(f).tobytes() != block:
            wrong.append("tessarin every record, KOVA (data)")
    size = os.path.getsize(temi_big)
    print()
    print("  %d records of 1 MiB (TEMI %.0f MiB), median of %d runs:" % (
        big_count, size / MIB, reps))
    speed_rows(tools, times, size)
    print("    peak memory above the interpreter's own (numpy and tessarin"
          " imported), target < 64 MiB:")
    for name, path in (("TEMI", temi_big), ("KOVA", kova_big)):
        code = "for record in tessarin.open(%r): pass\n" % path
        peak, own = peaks(sys.executable, build, code)
        print("      tessarin every record, %s: %.1f MiB above (peak %.1f MiB,"
              " the interpreter's own %.1f MiB)" % (name, peak - own, peak, own))
    for path in (temi, kova, temi_big, kova_big):
        os.remove(path)

    # Records of 16 MiB, every one at once.
    huge_count = 8 if quick else 64
    huge = os.path.join(workdir, "py-huge.temi")
    block = np.random.default_rng(seed).integers(0, 256, 16 * MIB, dtype=np.uint8).tobytes()
    word = (16 * MIB).to_bytes(4, "little")
    with open(huge, "wb") as f:
        for _ in range(huge_count):
            f.write(word + block + word)
    tools = [("numpy.fromfile, whole TEMI file", lambda: np.fromfile(huge, np.uint8).size),
             ("tessarin read_all, TEMI", lambda: tessarin.read_all(huge)[0].size)]
    times, results = timed_turns(tools, reps)
    if results[tools[0][0]] != os.path.getsize(huge):
        wrong.append(tools[0][0])
    if results[tools[1][0]] != huge_count * 16 * MIB:
        wrong.append(tools[1][0])
    size = os.path.getsize(huge)
    print()
    print("  %d records of 16 MiB (TEMI %.0f MiB), median of %d runs:" % (
        huge_count, size / MIB, reps))
    speed_rows(tools, times, size)
    os.remove(huge)
    if wrong:
        print("WRONG RECORDS from: " + ", ".join(wrong))
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit("usage: python_rows.py BUILD DIR quick|full REPS SEED")
    sys.exit(child(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]),
                   int(sys.argv[5])))
