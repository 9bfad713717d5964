#!/usr/bin/env bash
# The README's Slurm batch script, run for real: starts a single-node Slurm
# on this machine (munged, slurmctld, slurmd on localhost, everything under
# a fresh temporary directory), submits the script as a 4-task job array
# over a tree of sources with names of every kind, and checks that every
# output is exact and that every source was converted by exactly one task;
# runs one task alone again as the README says (SHARDS=4 --array=2) after
# removing its outputs; then submits the whole array again and checks that
# it finds everything done. Stops the daemons it started, on failure too.
#
# usage: tests/e2e/batch_slurm_test.sh [BUILD_DIR]   (as root)
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
. "$repo/tests/e2e/readme_script.sh"
build=$(cd "${1:-build}" && pwd)
[ -x "$build/Tessarin-batch" ] || { echo "no $build/Tessarin-batch" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "batch_slurm_test: needs root to start munged and the Slurm daemons" >&2
  exit 1
fi

S=$(mktemp -d /tmp/tessarin-slurm.XXXXXX)
daemons=()       # PIDs of the daemons this script started
munge_pid=""
stop_all() {
  local pid
  for pid in "${daemons[@]}" $munge_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${daemons[@]}" $munge_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$S"
}
trap stop_all EXIT
fail() {
  echo "batch_slurm_test: FAILED: $*" >&2
  for log in "$S"/log/*.log; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1; shift
  for _ in $(seq $((seconds * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}

# munge: use a running munged, else start one (it needs its key and /run/munge).
if ! munge -n </dev/null >/dev/null 2>&1; then
  [ -s /etc/munge/munge.key ] ||
    mungekey --create --keyfile=/etc/munge/munge.key
  chown munge:munge /etc/munge/munge.key
  chmod 0600 /etc/munge/munge.key
  install -d -o munge -g munge -m 0755 /run/munge
  runuser -u munge -- /usr/sbin/munged
  wait_for 5 test -s /run/munge/munged.pid || fail "munged did not start"
  munge_pid=$(cat /run/munge/munged.pid)
  wait_for 5 sh -c 'munge -n </dev/null >/dev/null 2>&1' ||
    fail "munged does not answer"
fi

# The cluster: this host alone, with what slurmd detects of it.
host=$(hostname -s)
cpus=$(slurmd -C | sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' | head -n 1)
memory=$(awk '/MemAvailable/ { print int($2 / 2048) }' /proc/meminfo)
mkdir -p "$S/ctld" "$S/d" "$S/log" "$S/work"
cat >"$S/slurm.conf" <<CONF
ClusterName=ci
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
StateSaveLocation=$S/ctld
SlurmdSpoolDir=$S/d
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/log/slurmctld.log
SlurmdLogFile=$S/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
SchedulerParameters=batch_sched_delay=0
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF="$S/slurm.conf"
slurmctld -D -f "$SLURM_CONF" >/dev/null 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" >/dev/null 2>&1 &
daemons+=($!)
wait_for 30 sh -c 'sinfo -h -o %t 2>/dev/null | grep -qx idle' ||
  fail "the node did not become idle"
timeout 30 srun -n1 true || fail "the warm-up step did not run"

# The tree: copies of the sample under names of every kind, three deep.
tree="$S/tree"
names=(
  "plain.kova"
  "with blanks.kova"
  "what?.KOVA"
  "quotes '\" here.kova"
  $'not utf-8 \xff\xfe.kova'
  "$(printf 'L%.0s' $(seq 210)).kova"
  "one/two/three/deep.kova"
  "one/two/no suffix"
  "one/a.kova" "one/b.kova" "one/two/c.kova" "one/two/three/d.kova"
)
for name in "${names[@]}"; do
  mkdir -p "$(dirname "$tree/$name")"
  cp "$repo/samples/sample.kova" "$tree/$name"
done

# The script exactly as the README shows it.
readme_script "$repo/README.md" "### On a Slurm cluster" \
  >"$S/work/convert-tree.sbatch"
grep -q '^#SBATCH' "$S/work/convert-tree.sbatch" ||
  fail "no Slurm script found in README.md"

export PATH="$build:$PATH"
submit() {
  (cd "$S/work" &&
     timeout 120 sbatch --quiet --wait --array=0-3 convert-tree.sbatch "$tree")
}
submit || fail "the job array did not end with status 0"

# Every output exact; every source converted by exactly one task.
check() {
  python3 - "$S/work" "$tree" "$repo/samples/sample.temi" "$1" <<'PY'
import json, os, sys
work, tree, expected_path, round_ = sys.argv[1:5]
tree = os.fsencode(tree)
expected = open(expected_path, "rb").read()
sources = []
for top, _, files in os.walk(tree):
    for name in files:
        if not name.endswith(b".temi"):
            sources.append(os.path.join(top, name))
converted, skipped = {}, set()
for task in range(4):
    path = os.path.join(work, f"tessarin-batch-{task}.jsonl")
    with open(path, "rb") as lines:
        for line in lines:
            item = json.loads(line)
            if item["type"] != "file":
                continue
            source = (bytes.fromhex(item["source_hex"]) if "source_hex" in item
                      else os.fsencode(item["source"]))
            if item["status"] == "converted":
                converted[source] = converted.get(source, 0) + 1
            elif item["status"] == "skipped":
                skipped.add(source)
            else:
                sys.exit(f"{source!r}: {item['status']}")
problems = []
for source in sources:
    base, name = os.path.split(source)
    stem = name[:-5] if name.lower().endswith(b".kova") else name
    output = os.path.join(base, stem + b".temi")
    if not os.path.exists(output) or open(output, "rb").read() != expected:
        problems.append(f"{output!r} is not the exact conversion")
    if round_ == "first" and converted.get(source) != 1:
        problems.append(f"{source!r} converted {converted.get(source, 0)} times")
    if round_ == "again" and (source in converted or source not in skipped):
        problems.append(f"{source!r} not found done on the second round")
if len(sources) != 12:
    problems.append(f"{len(sources)} sources in the tree, not 12")
if problems:
    sys.exit("\n".join(problems))
print(f"batch_slurm_test: {round_} array: {len(sources)} sources, "
      f"{sum(converted.values())} converted, {len(skipped)} skipped")
PY
}
check first || fail "the first array's outputs"

# Task 2 alone, as the README says to run one task again: its outputs
# removed, it converts exactly those sources once more.
cp "$S/work/tessarin-batch-2.jsonl" "$S/work/first-2.jsonl"
python3 - "$S/work/first-2.jsonl" <<'PY'
import json, os, sys
for line in open(sys.argv[1], "rb"):
    item = json.loads(line)
    if item["type"] == "file" and item["status"] == "converted":
        os.remove(bytes.fromhex(item["output_hex"]) if "output_hex" in item
                  else os.fsencode(item["output"]))
PY
(cd "$S/work" && SHARDS=4 timeout 120 sbatch --quiet --wait --array=2 \
   convert-tree.sbatch "$tree") || fail "task 2 alone did not end with status 0"
python3 - "$S/work/first-2.jsonl" "$S/work/tessarin-batch-2.jsonl" <<'PY' ||
import json, sys
def converted(path):
    return sorted(line for line in open(path, "rb")
                  if json.loads(line).get("status") == "converted")
first, again = converted(sys.argv[1]), converted(sys.argv[2])
if not first or first != again:
    sys.exit(f"task 2 converted {len(again)} files again, not its {len(first)}")
print(f"batch_slurm_test: task 2 alone: {len(again)} converted again")
PY
  fail "task 2 alone"

submit || fail "the second job array did not end with status 0"
check again || fail "the second array's outcome"
for log in "$S"/work/tessarin-batch-*.log; do
  [ -s "$log" ] && fail "a task wrote to its log: $(cat "$log")"
done

# The README's resubmission loop (the second script of its Slurm section),
# with sbatch counted: every task's first run is given too few descriptors
# to walk the tree (status 3, which may pass), so the array is submitted
# again and ends 0; over a tree with one damaged source it ends 1 once that
# source's task stops at status 1, and is not submitted for ever.
readme_script "$repo/README.md" "### On a Slurm cluster" 2 \
  >"$S/work/convert-until-done"
grep -q 'sbatch --wait' "$S/work/convert-until-done" ||
  fail "no resubmission loop found in README.md"
chmod +x "$S/work/convert-until-done"
mkdir -p "$S/shim" "$S/marks"
cat >"$S/shim/sbatch" <<SH
#!/bin/sh
echo submitted >>"$S/submissions"
exec $(command -v sbatch) "\$@"
SH
cat >"$S/shim/Tessarin-batch" <<SH
#!/bin/sh
mark="$S/marks/\$SLURM_ARRAY_TASK_ID"
if [ ! -e "\$mark" ]; then : >"\$mark"; ulimit -n 5; fi
exec "$build/Tessarin-batch" "\$@"
SH
chmod +x "$S/shim/sbatch" "$S/shim/Tessarin-batch"
until_done() {
  rm -f "$S/submissions" "$S"/marks/*
  (cd "$S/work" && PATH="$S/shim:$PATH" RETRY_PAUSE=0 timeout 300 \
     ./convert-until-done 4 "$1")
}
tree2="$S/tree2"
mkdir -p "$tree2/a" "$tree2/b"
for name in a/one.kova a/two.kova b/three.kova b/four.kova five.kova; do
  cp "$repo/samples/sample.kova" "$tree2/$name"
done
status=0
until_done "$tree2" || status=$?
[ "$status" -eq 0 ] || fail "the resubmission loop ended $status, not 0"
[ "$(wc -l <"$S/submissions")" -eq 2 ] ||
  fail "the loop submitted $(wc -l <"$S/submissions") times, not 2"
for name in a/one b/three five; do
  cmp -s "$tree2/$name.temi" "$repo/samples/sample.temi" ||
    fail "$tree2/$name.temi is not the exact conversion"
done
rm -f "$tree2"/*.temi "$tree2"/*/*.temi
head -c 3000 "$repo/samples/sample.kova" >"$tree2/b/cut.kova"
status=0
until_done "$tree2" || status=$?
[ "$status" -eq 1 ] || fail "over a damaged source the loop ended $status, not 1"
[ "$(wc -l <"$S/submissions")" -eq 2 ] ||
  fail "over a damaged source the loop submitted $(wc -l <"$S/submissions") times, not 2"
[ -e "$tree2/b/cut.temi" ] && fail "the damaged source has an output"
cmp -s "$tree2/a/two.temi" "$repo/samples/sample.temi" ||
  fail "$tree2/a/two.temi is not the exact conversion"
echo "batch_slurm_test: resubmission loop: 2 submissions to done; over a damaged source, 2 and status 1"
echo "batch_slurm_test: passed"
