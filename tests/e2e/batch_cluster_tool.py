"""The parts of the cluster test that are easier in Python than in the shell:
the tree of sources, catching a node's task in the middle of a conversion,
reading the status of a task whose node lost its slurmd, the scheduler's
view of an array, and the check of outputs and reports.

usage (from tests/e2e/batch_cluster_test.sh):
  batch_cluster_tool.py tree GEN_KOVA TREE EXPECTED MANIFEST
  batch_cluster_tool.py catch SECONDS NODE=NETNS_FILE...
  batch_cluster_tool.py statuses CAUGHT_JSON SECONDS
  batch_cluster_tool.py wait SECONDS COUNT JOBS_JSON SCONTROL_COMMAND...
  batch_cluster_tool.py check MANIFEST TREE EXPECTED JOBS_JSON[,JOBS_JSON] DEBRIS RUN...
       DEBRIS: removed=N[,out=DIR] (no temporary file left, and the runs'
       summaries say at least N were removed as left by ended runs; with
       out=DIR the outputs are under DIR, as --out-dir puts them, and the
       tree holds nothing but its sources; with fresh=kept a fresh .new
       name a killed run left may stay, as for an hour it does); RUN: ROLE:TASK:JSONL with ROLE killed (in the
       middle of its run), earlier (a run before the last, ended or not),
       final (the last), or orphan=STATUS (a copy that outlived its slurmd)
"""

import filecmp
import json
import os
import signal
import subprocess
import re
import sys
import time



def fail(text):
    sys.exit("batch_cluster_tool: " + text)


FRESH_SUFFIX = ".new"
# PREFIX, 16 lowercase hexadecimal digits, ".", a decimal serial, SUFFIX.
TEMPORARY_FORM = re.compile(r"\.Tessarin-batch\.[0-9a-f]{16}\.(0|[1-9][0-9]{0,19})\.(tmp|new)")
UNNAMED_SUFFIX = " (deleted)"


def is_temporary(name):
    return TEMPORARY_FORM.fullmatch(name) is not None


def is_unnamed(target):
    """A file made without a name, as /proc shows it: DIR/#INODE (deleted)."""
    return (os.path.basename(target).startswith("#") and
            target.endswith(UNNAMED_SUFFIX))


def make_tree(generator, tree, expected, manifest):
    """A few hundred sources: small sound ones of every record size in
    directories three deep, some under awkward names; a few of hundreds of
    MiB; faulty ones (cut short, or a trailer byte changed); files that are
    not KOVA. Each sound source's exact conversion goes to EXPECTED at the
    source's own relative path."""
    entries = []

    def generate(relative, kind, param, size, seed):
        source = os.path.join(tree, relative)
        target = os.path.join(expected, relative)
        os.makedirs(os.path.dirname(source), exist_ok=True)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        subprocess.run([generator, kind, str(param), str(size), str(seed),
                        source, target], check=True, stdout=subprocess.DEVNULL)
        return source, target

    seed = 1000
    for group in range(8):
        for item in range(40):
            seed += 1
            relative = b"g%d/s%d/part-%03d.kova" % (group, item % 5, item)
            kind, param = (("small", 3000) if item % 3 else ("spread", 70000))
            generate(os.fsdecode(relative), kind, param, 2000 + 997 * item, seed)
            entries.append({"relative": relative.hex(), "kind": "sound"})
    for name in (b"odd names/with blanks.kova", b"odd names/quote ' and \".kova",
                 b"odd names/not utf-8 \xff\xfe.KOVA", b"odd names/no suffix"):
        seed += 1
        generate(os.fsdecode(name), "small", 500, 20000, seed)
        entries.append({"relative": name.hex(), "kind": "sound"})
    for index in range(4):  # a few large ones, of 1 to 2 MB records
        seed += 1
        relative = b"large/run-%d.kova" % index
        generate(os.fsdecode(relative), "spread", 2000000, (200 + 40 * index) << 20,
                 seed)
        entries.append({"relative": relative.hex(), "kind": "sound",
                        "large": True})
    for index in range(12):
        seed += 1
        relative = b"g%d/faulty-%d.kova" % (index % 8, index)
        source, target = generate(os.fsdecode(relative), "small", 3000, 30000, seed)
        os.remove(target)
        size = os.path.getsize(source)
        if index % 2:
            os.truncate(source, size * 2 // 3)
        else:
            with open(source, "r+b") as file:  # the last trailer's last byte
                file.seek(size - 1)
                last = file.read(1)[0]
                file.seek(size - 1)
                file.write(bytes([last ^ 0x10]))
        entries.append({"relative": relative.hex(), "kind": "faulty"})
    for index in range(3):
        relative = b"g%d/notes-%d.txt" % (index, index)
        with open(os.path.join(tree, os.fsdecode(relative)), "wb") as file:
            file.write(b"not a source\n")
        entries.append({"relative": relative.hex(), "kind": "not_kova"})
    with open(manifest, "w") as file:
        json.dump(entries, file)
    sizes = sum(os.path.getsize(os.path.join(tree, os.fsdecode(bytes.fromhex(
        e["relative"])))) for e in entries)
    print("batch_cluster_test: tree of %d sources (%d faulty, %d large), "
          "%.0f MiB" % (len(entries),
                        sum(e["kind"] == "faulty" for e in entries),
                        sum(bool(e.get("large")) for e in entries),
                        sizes / 2**20))


def net_of(pid):
    try:
        return os.readlink("/proc/%d/ns/net" % pid)
    except OSError:
        return None


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as file:
            return file.read().strip()
    except OSError:
        return None


def pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def temporaries_open(pid):
    found = []
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            # A file without a name is told as DIR/#INODE, with no space.
            if is_unnamed(target):
                target = target[:-len(UNNAMED_SUFFIX)]
            elif not is_temporary(os.path.basename(target)):
                continue
            # A run holds its file by two descriptors: count it once.
            if target not in found:
                found.append(target)
    except OSError:
        pass
    return found


def going(pid):
    """Whether any thread of the process still runs: a thread in a system
    call stops only once the call returns."""
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for thread in threads:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, thread)) as file:
                state = file.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if state not in ("T", "t", "Z", "X"):
            return True
    return False


def stop_namespace(net):
    """Stops every process in the namespace, checking each one's namespace
    just before; pass after pass until one finds no thread left going (a
    process may fork while the others are being stopped)."""
    quiet_passes = 0
    for _ in range(500):
        going_now = 0
        for pid in pids():
            if net_of(pid) == net and going(pid):
                going_now += 1
                try:
                    os.kill(pid, signal.SIGSTOP)
                except ProcessLookupError:
                    pass
        quiet_passes = quiet_passes + 1 if going_now == 0 else 0
        if quiet_passes == 3:
            return
        time.sleep(0.01)
    fail("the processes of a node could not all be stopped")


def catch(seconds, node_files):
    """Waits until a task on one of the nodes has a temporary file open, a
    conversion in flight, and stops every process on that node at once.
    Prints the node and its converter processes (their task ids, parents and
    the temporary files they hold) as JSON."""
    nets = {}
    for item in node_files:
        node, path = item.split("=", 1)
        nets["net:[%d]" % os.stat(path).st_ino] = node
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for pid in pids():
            if comm_of(pid) != "Tessarin-batch":
                continue
            net = net_of(pid)
            if net in nets and temporaries_open(pid):
                stop_namespace(net)
                caught = {"node": nets[net], "processes": []}
                for other in pids():
                    if comm_of(other) == "Tessarin-batch" and net_of(other) == net:
                        caught["processes"].append({
                            "pid": other, "parent": parent_of(other),
                            "task": task_of(other),
                            "temporaries": temporaries_open(other)})
                if any(p["temporaries"] for p in caught["processes"]):
                    print(json.dumps(caught))
                    return
                # The file was done by the time every thread had stopped:
                # let the node go on, and catch the next one.
                for other in pids():
                    if net_of(other) == net:
                        try:
                            os.kill(other, signal.SIGCONT)
                        except ProcessLookupError:
                            pass
                break
        time.sleep(0.005)
    fail("no task was seen converting within %d s" % seconds)


def unlocked(tree):
    """The temporary files in the tree that no open holds a lock on, as the
    system tells (F_OFD_GETLK)."""
    import fcntl
    import struct
    found = []
    for top, _, names in os.walk(tree):
        for name in names:
            if not is_temporary(name):
                continue
            path = os.path.join(top, name)
            try:
                fd = os.open(path, os.O_RDONLY)
            except OSError:
                continue
            try:
                lock = struct.pack("hhqqi4x", fcntl.F_RDLCK, 0, 0, 0, 0)
                got = fcntl.fcntl(fd, fcntl.F_OFD_GETLK, lock)
                if struct.unpack("hhqqi4x", got)[0] == fcntl.F_UNLCK:
                    found.append(path)
            finally:
                os.close(fd)
    print("\n".join(found))


def parent_of(pid):
    with open("/proc/%d/status" % pid) as file:
        for line in file:
            if line.startswith("PPid:"):
                return int(line.split()[1])
    return 0


def task_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as file:
        for item in file.read().split(b"\0"):
            if item.startswith(b"SLURM_ARRAY_TASK_ID="):
                return int(item.split(b"=", 1)[1])
    fail("process %d is no array task" % pid)


def statuses(caught_file, seconds):
    """Lets the caught converters go on while their parents stay stopped,
    so that each one, once ended, stays a zombie whose exit status the
    kernel still shows (/proc/PID/stat, field 52). Prints task: status."""
    with open(caught_file) as file:
        caught = json.load(file)
    result = {}
    for process in caught["processes"]:
        pid = process["pid"]
        if comm_of(pid) != "Tessarin-batch" or parent_of(pid) != process["parent"]:
            fail("process %d is gone or no longer the one caught" % pid)
        os.kill(pid, signal.SIGCONT)
    deadline = time.monotonic() + seconds
    for process in caught["processes"]:
        pid = process["pid"]
        while True:
            with open("/proc/%d/stat" % pid) as file:
                fields = file.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z":  # fields[0] is field 3, the state
                result[process["task"]] = int(fields[49]) >> 8
                break
            if time.monotonic() > deadline:
                fail("task %d did not end within %d s" % (process["task"], seconds))
            time.sleep(0.05)
    print(json.dumps(result))


ENDED = {"COMPLETED", "FAILED", "NODE_FAIL", "CANCELLED", "TIMEOUT",
         "OUT_OF_MEMORY", "BOOT_FAIL", "DEADLINE", "PREEMPTED"}


def wait(seconds, count, jobs_file, command):
    """Asks the scheduler (COMMAND: scontrol -o show job JOBID) every half
    second until COUNT tasks of the array have ended; writes them to
    JOBS_JSON and prints when the first task was requeued and when the
    last one ended, in seconds from the start of the wait."""
    started = time.monotonic()
    requeued_at = None
    while True:
        shown = subprocess.run(command, capture_output=True, text=True,
                               timeout=30)
        tasks = parse_jobs(shown.stdout) if shown.returncode == 0 else {}
        now = time.monotonic() - started
        if requeued_at is None and any(t["restarts"] > 0 for t in tasks.values()):
            requeued_at = now
        if len(tasks) == count and all(t["state"] in ENDED for t in tasks.values()):
            break
        if now > seconds:
            fail("the array did not end within %d s: %s" % (seconds, tasks))
        time.sleep(0.5)
    with open(jobs_file, "w") as file:
        json.dump(tasks, file)
    print(json.dumps({"requeued_at": requeued_at, "ended_at": now}))


def parse_jobs(text):
    """The array's tasks as the scheduler records them, by task id; the
    tasks not yet started (one record, "ArrayTaskId=3-7") are left out."""
    tasks = {}
    for line in text.splitlines():
        fields = dict(item.split("=", 1) for item in line.split() if "=" in item)
        if not fields.get("ArrayTaskId", "").isdigit():
            continue
        status, signal_number = fields["ExitCode"].split(":")
        tasks[fields["ArrayTaskId"]] = {
            "state": fields["JobState"], "status": int(status),
            "signal": int(signal_number), "node": fields.get("BatchHost", ""),
            "restarts": int(fields.get("Restarts", "0"))}
    return tasks


def read_report(path, whole):
    """The JSON lines of one run: its file lines and its summary (None when
    it has none). A run killed may have left a last line cut short."""
    files, summary = [], None
    with open(path, "rb") as file:
        lines = file.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    elif lines and not whole:
        lines.pop()
    for line in lines:
        item = json.loads(line)
        if item["type"] == "file":
            files.append(item)
        elif item["type"] == "summary":
            summary = item
    return files, summary


def name_of(item, key):
    return (bytes.fromhex(item[key + "_hex"]) if key + "_hex" in item
            else os.fsencode(item[key]))


def check(manifest_file, tree, expected, jobs_file, debris, runs):
    """Every sound source converted exactly once over all the runs given
    (reported by one of them, or by none when a killed run published it),
    into its exact output; every faulty one reported by the last run of the
    one task whose part holds it; the status of each task's last run (and
    of each orphan) what its report says it must be; nothing else left in
    the tree (no stray output, no temporary file)."""
    with open(manifest_file) as file:
        manifest = json.load(file)
    tasks = {}
    for name in jobs_file.split(","):  # a later array's tasks win
        with open(name) as file:
            tasks.update(json.load(file))
    tree_b, expected_b = os.fsencode(tree), os.fsencode(expected)
    settings = dict(item.split("=", 1) for item in debris.split(","))
    out_b = os.fsencode(settings["out"]) if "out" in settings else None
    problems = []
    converted, last_seen, failed_last, owner = {}, {}, {}, {}
    stale_removed, removers = 0, []
    killed_tasks = set()
    checked_outputs = 0
    for run in runs:
        role, task, path = run.split(":", 2)
        role, _, orphan_status = role.partition("=")
        files, summary = read_report(path, role not in ("killed", "earlier"))
        if role in ("killed", "earlier"):
            killed_tasks.add(task)
        if role == "killed" and summary is not None:
            problems.append("task %s was not killed in the middle of its run" % task)
        if summary is not None and role in ("final", "orphan"):
            stale_removed += summary.get("stale_removed", 0)
            if summary.get("stale_removed", 0):
                removers.append("%s run of task %s: %d" % (
                    role, task, summary["stale_removed"]))
        if role in ("final", "orphan") and summary is None:
            problems.append("%s run of task %s has no summary" % (role, task))
        for item in files:
            source = name_of(item, "source")
            if item["status"] == "converted":
                converted[source] = converted.get(source, 0) + 1
            if role == "final":
                last_seen[source] = last_seen.get(source, 0) + 1
                owner[source] = task
                if item["status"] == "failed":
                    failed_last[source] = failed_last.get(source, 0) + 1
        if role in ("final", "orphan"):
            must = 1 if any(item["status"] == "failed" for item in files) else 0
            status = (int(orphan_status) if role == "orphan"
                      else tasks[task]["status"])
            state = "orphan" if role == "orphan" else tasks[task]["state"]
            want_state = "COMPLETED" if must == 0 else "FAILED"
            if status != must or (role == "final" and state != want_state):
                problems.append("%s run of task %s ended %s with status %d, "
                                "not %d" % (role, task, state, status, must))
    sound = faulty = unreported = 0
    for entry in manifest:
        relative = bytes.fromhex(entry["relative"])
        source = os.path.join(tree_b, relative)
        base, name = os.path.split(
            source if out_b is None else os.path.join(out_b, relative))
        stem = name[:-5] if name.lower().endswith(b".kova") else name
        output = os.path.join(base, stem + b".temi")
        if entry["kind"] == "sound":
            sound += 1
            # A killed run can have published an output and died before
            # its report said so; the run after it then finds it done.
            count = converted.get(source, 0)
            if count > 1 or (count == 0 and owner.get(source) not in killed_tasks):
                problems.append("%r converted %d times" % (source, count))
            unreported += count == 0
            if last_seen.get(source, 0) != 1:
                problems.append("%r in %d tasks' parts" %
                                (source, last_seen.get(source, 0)))
            if not os.path.isfile(output) or not filecmp.cmp(
                    output, os.path.join(expected_b, relative), shallow=False):
                problems.append("%r is not the exact conversion" % output)
            else:
                checked_outputs += 1
        elif entry["kind"] == "faulty":
            faulty += 1
            if failed_last.get(source, 0) != 1:
                problems.append("%r reported failed %d times by the last runs"
                                % (source, failed_last.get(source, 0)))
            if os.path.lexists(output):
                problems.append("%r: an output of a faulty source" % output)
    known = {os.path.join(tree_b, bytes.fromhex(e["relative"])) for e in manifest}
    stray = []
    def kept_fresh(name):
        return ("fresh" in settings and is_temporary(os.fsdecode(name)) and
                name.endswith(FRESH_SUFFIX.encode()))
    for top, _, names in os.walk(tree_b):
        for name in names:
            path = os.path.join(top, name)
            if (path in known or (out_b is None and name.endswith(b".temi"))
                    or kept_fresh(name)):
                continue
            stray.append(path)
    for top, _, names in os.walk(out_b) if out_b is not None else ():
        # Only outputs, every one checked above when its source is sound.
        stray.extend(os.path.join(top, name) for name in names
                     if not name.endswith(b".temi") and not kept_fresh(name))
    if stray:
        problems.append("left in the tree: %r" % stray[:5])
    want_removed = int(settings["removed"])
    if stale_removed < want_removed:
        problems.append("the runs removed %d temporary files of ended runs "
                        "(%s), not %d" % (stale_removed, ", ".join(removers),
                                          want_removed))
    if problems:
        fail("\n".join(problems[:20]))
    print("%d outputs checked exact (%d published by killed runs that did "
          "not live to report them), %d faulty reported, none converted "
          "twice, %d temporary files of ended runs removed%s, none left" %
          (checked_outputs, unreported, faulty, stale_removed,
           " (%s)" % ", ".join(removers) if removers else ""))


def main():
    if len(sys.argv) < 2:
        fail(__doc__)
    command, args = sys.argv[1], sys.argv[2:]
    if command == "tree":
        make_tree(*args)
    elif command == "catch":
        catch(float(args[0]), args[1:])
    elif command == "statuses":
        statuses(args[0], float(args[1]))
    elif command == "unlocked":
        unlocked(args[0])
    elif command == "wait":
        wait(float(args[0]), int(args[1]), args[2], args[3:])
    elif command == "check":
        check(args[0], args[1], args[2], args[3], args[4], args[5:])
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
