#!/usr/bin/env bash
# The README's Slurm batch script on a four-node cluster (tools/slurm-cluster)
# over a tree of a few hundred sources, some faulty, a few of hundreds of
# MiB, as an 8-task array, through three failures:
#
#  1. A node lost: submitted with --requeue; once one node's task is seen
#     in the middle of a conversion, every process on that node is killed.
#     Slurm finds the node dead and runs its tasks again on the others.
#  2. A task run twice: only the node's slurmd is killed, and the node's
#     tasks are held (stopped) where they were until Slurm has run them
#     again elsewhere; then they go on and end. Both copies must end with a
#     finished task's status, and no output may be published twice.
#  3. Resubmitting what is missing: submitted with --no-requeue, a node
#     killed as in 1; the README's resubmission script takes the tasks that
#     did not finish from the scheduler and submits only those.
#  4. A node lost under --out-dir: as 1, the outputs in a tree of their own.
#
# After each, every sound source must have been converted exactly once (over
# all the runs, killed ones too) into its exact output, every faulty one
# reported by the task whose part holds it, each task's status what the
# README says, and no temporary file left: a killed task's files without a
# name go with it, its named ones are removed by the runs after it (and
# counted in their summaries), and those of held tasks are kept while they
# live. Prints the figures: tasks per node, requeue times, outputs
# checked. Stops the cluster on failure too.
#
# With "named", the program is run through tests/e2e/without_unnamed_files.cc,
# so that every temporary file has a name, as on NFS: the killed tasks'
# files are then left, and the runs after them must remove every one.
#
# usage: tests/e2e/batch_cluster_test.sh [BUILD_DIR [named]]   (as root)
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
. "$repo/tests/e2e/readme_script.sh"
build=$(cd "${1:-build}" && pwd)
[ -x "$build/Tessarin-batch" ] || { echo "no $build/Tessarin-batch" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "batch_cluster_test: needs root for the namespaces and the daemons" >&2
  exit 1
fi

S=$(mktemp -d /tmp/tessarin-cluster.XXXXXX)
chmod 0755 "$S"  # munged, as its own user, reaches its socket below
cluster="$S/cluster"
tree="$S/tree"
tool=(python3 "$repo/tests/e2e/batch_cluster_tool.py")
readonly TASKS=8
fresh=""
cleanup() {
  "$repo/tools/slurm-cluster" down "$cluster" || true
  rm -rf "$S"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "batch_cluster_test: FAILED: $*" >&2
  for log in "$cluster/log/slurmctld.log" "$S"/work*/tessarin-batch-*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 8 "$log" >&2; }
  done
  exit 1
}
say() { echo "batch_cluster_test: $*"; }
cluster() { "$repo/tools/slurm-cluster" "$1" "$cluster" "${@:2}"; }
client() { cluster client "$@"; }
now() { date +%s.%N; }
since() { python3 -c 'import sys; print("%.1f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$@"; }
# A member of a JSON object in file $1, by the Python expression $2 over it.
member() { python3 -c 'import json, sys; j = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$@"; }

began=$(now)
c++ -O2 -std=c++17 -o "$S/gen_kova" bench/gen_kova.cc || fail "cannot build gen_kova"
"${tool[@]}" tree "$S/gen_kova" "$tree" "$S/expected" "$S/manifest.json" ||
  fail "cannot make the tree"

# The scripts exactly as the README shows them.
readme_script "$repo/README.md" "### On a Slurm cluster" >"$S/convert-tree.sbatch"
grep -q '^#SBATCH' "$S/convert-tree.sbatch" || fail "no Slurm script in README.md"
readme_script "$repo/README.md" "### When a node fails" >"$S/resubmit-missing"
grep -q 'sbatch' "$S/resubmit-missing" ||
  fail "no resubmission script in README.md"
chmod +x "$S/resubmit-missing"
export PATH="$build:$PATH"
if [ "${2:-}" = named ]; then
  mkdir "$S/named-bin"
  c++ -O2 -std=c++20 -I "$repo/tests" -DPROGRAM="\"$build/Tessarin-batch\"" \
    -o "$S/named-bin/Tessarin-batch" tests/e2e/without_unnamed_files.cc ||
    fail "cannot build without_unnamed_files"
  export PATH="$S/named-bin:$PATH"
  fresh=",fresh=kept"  # a killed task's fresh name stays for its hour
fi

up_began=$(now)
cluster up || fail "the cluster did not start"
say "4 nodes up in $(since "$up_began" "$(now)") s"
nodes=()
for node in n1 n2 n3 n4; do nodes+=("$node=$(cluster netns "$node")"); done

# Waits until every node is idle with no CPU allocated (a node that was
# down can keep its CPUs allocated for a while after it is back).
all_idle() {
  [ "$(client sinfo -h -N -o '%N %t %C' 2>/dev/null |
        grep -c ' idle 0/4/0/4$')" -eq 4 ]
}
wait_idle() {
  local i
  for i in $(seq 180); do all_idle && return 0; sleep 0.5; done
  fail "the nodes did not all come back idle"
}

# Submits the array in work directory $1 with the sbatch options after it,
# the script given batch_args before the tree; sets job.
batch_args=()
submit() {
  local work=$1; shift
  mkdir -p "$work"
  cp "$S/convert-tree.sbatch" "$work/convert-tree.sbatch"
  job=$(cd "$work" && client timeout 30 sbatch --parsable "$@" \
          convert-tree.sbatch "${batch_args[@]}" "$tree") || fail "sbatch $*"
  job=${job%%;*}
}

# Waits for COUNT tasks of job $1 to end; the tasks go to $3, the timings
# (requeued_at, ended_at: seconds from now) to $4.
wait_job() {
  "${tool[@]}" wait 150 "$2" "$3" "$repo/tools/slurm-cluster" client \
    "$cluster" scontrol -o show job "$1" >"$4" || fail "job $1 did not end"
}

# Waits for a task in the middle of a conversion and stops every process
# on its node; sets caught (the file saying which) and lost (the node).
# Every task the scheduler has placed there must have started its script
# in the work directory $2 (its report is there): one caught before that
# would take its work directory by path once it goes on, wherever that
# path then leads. Else the node goes on and is caught again.
catch_node() {
  local try task started
  for try in $(seq 20); do
    "${tool[@]}" catch 30 "${nodes[@]}" >"$1" || fail "no task caught converting"
    caught=$1
    lost=$(member "$caught" 'j["node"]')
    caught_tasks=$(member "$caught" '" ".join(str(t) for t in sorted(p["task"] for p in j["processes"]))')
    held=$(member "$caught" '" ".join(t for p in j["processes"] for t in p["temporaries"])')
    # Every task the scheduler has on that node, whether its converter is
    # still running or has just ended.
    lost_tasks=$(client squeue -h -j "$job" -t running -o '%K %N' |
                   awk -v node="$lost" '$2 == node { print $1 }' | sort -n |
                   paste -sd' ')
    started=1
    for task in $lost_tasks; do
      [ -e "$2/tessarin-batch-$task.jsonl" ] || started=0
    done
    [ "$started" = 1 ] && return 0
    cluster signal-node "$lost" CONT || fail "cannot let $lost go on"
  done
  fail "no node caught with every task of its own started"
}

# The runs of the tasks lost with a node, as they stand: their reports
# copied before the tasks are run again.
save_lost_runs() {
  local task role
  for task in $lost_tasks; do
    role=earlier
    case " $caught_tasks " in *" $task "*) role=killed ;; esac
    # A task placed there may not have started its script yet.
    [ -e "$1/tessarin-batch-$task.jsonl" ] || continue
    cp "$1/tessarin-batch-$task.jsonl" "$2-$task.jsonl"
    runs+=("$role:$task:$2-$task.jsonl")
  done
}

# The tasks per node of the last runs in the tasks file $1, on one line.
placement() {
  member "$1" '" ".join("%s:%d" % (n, sum(t["node"] == n for t in j.values())) for n in ("n1", "n2", "n3", "n4"))'
}

# How many of the files in flight in $1 bear a name a sweep takes now:
# DIR/#INODE has none, and a fresh .new name (a task caught between its
# file's creation and its rename) is passed over for an hour.
named() {
  local count=0 temporary
  for temporary in $1; do
    case $temporary in */\#* | *.new) ;; *) count=$((count + 1)) ;; esac
  done
  echo "$count"
}

remove_outputs() {
  find "$tree" \( -name '*.temi' -o -name '.Tessarin-batch.*.new' \) -delete
}

# 1. A node lost; the array, submitted with --requeue, finishes on the others.
submit "$S/work1" --requeue --array=0-$((TASKS - 1))
catch_node "$S/caught1.json" "$S/work1"
cluster kill-node "$lost" || fail "cannot kill $lost"
runs=()
save_lost_runs "$S/work1" "$S/killed1"
# What the killed tasks held with a name is left behind, for the runs after
# them to remove (one that starts at once may do so before this looks); a
# file without a name went with them.
[ "$(wc -w <<<"$held")" -ge 1 ] || fail "the killed tasks held no temporary file"
debris=$(named "$held")
# The kill let go of their locks: each one still there is unlocked.
"${tool[@]}" unlocked "$tree" >"$S/unlocked1"
for temporary in $held; do
  [ ! -e "$temporary" ] || grep -qxF "$temporary" "$S/unlocked1" ||
    fail "$temporary is still locked after its task was killed"
done
wait_job "$job" "$TASKS" "$S/jobs1.json" "$S/times1.json"
for task in $(seq 0 $((TASKS - 1))); do
  runs+=("final:$task:$S/work1/tessarin-batch-$task.jsonl")
done
for task in $lost_tasks; do
  [ "$(member "$S/jobs1.json" "j['$task']['restarts']")" -ge 1 ] ||
    fail "task $task of the lost node was not requeued"
  [ "$(member "$S/jobs1.json" "j['$task']['node']")" != "$lost" ] ||
    fail "task $task ended on the lost node"
done
outcome=$("${tool[@]}" check "$S/manifest.json" "$tree" "$S/expected" \
            "$S/jobs1.json" "removed=$debris$fresh" "${runs[@]}") || fail "after the node loss"
say "node lost: $lost killed with tasks $lost_tasks" \
    "($caught_tasks converting, holding $(wc -w <<<"$held") temporary files," \
    "$debris named); requeued after" \
    "$(member "$S/times1.json" '"%.1f" % j["requeued_at"]') s, all done" \
    "$(member "$S/times1.json" '"%.1f" % j["ended_at"]') s after the kill," \
    "tasks per node $(placement "$S/jobs1.json");" \
    "$outcome"
cluster start-slurmd "$lost" || fail "cannot start slurmd on $lost again"
wait_idle
remove_outputs

# 2. Only one node's slurmd killed: its tasks are held where they are while
# Slurm runs them again elsewhere, then go on and end.
submit "$S/work2" --requeue --array=0-$((TASKS - 1))
catch_node "$S/caught2.json" "$S/work2"
cluster kill-slurmd "$lost" || fail "cannot kill the slurmd of $lost"
# The copies Slurm starts write their reports into a work directory of the
# same name; the held tasks keep theirs in the one they started in.
mv "$S/work2" "$S/work2-held"
mkdir "$S/work2"
cp "$S/work2-held/convert-tree.sbatch" "$S/work2/"
wait_job "$job" "$TASKS" "$S/jobs2.json" "$S/times2.json"
find "$tree" -name '*.temi' -printf '%i %p\n' | sort >"$S/outputs-before"
held_temporaries=$(wc -w <<<"$held")
kept=0
for temporary in $held; do
  case $temporary in */\#*) kept=$((kept + 1)); continue ;; esac  # no name
  [ -e "$temporary" ] && kept=$((kept + 1))
done
[ "$kept" -eq "$held_temporaries" ] ||
  fail "the copies removed temporary files of the held tasks"
"${tool[@]}" statuses "$caught" 60 >"$S/held-statuses.json" ||
  fail "the held tasks did not end"
cluster signal-node "$lost" CONT
cluster start-slurmd "$lost" || fail "cannot start slurmd on $lost again"
find "$tree" -name '*.temi' -printf '%i %p\n' | sort >"$S/outputs-after"
cmp -s "$S/outputs-before" "$S/outputs-after" ||
  fail "an output was published again after its task ran twice"
runs=()
for task in $(seq 0 $((TASKS - 1))); do
  first="$S/work2-held/tessarin-batch-$task.jsonl"
  if [ -e "$S/work2/tessarin-batch-$task.jsonl" ]; then
    # Run again, or first started after the work directory was moved.
    runs+=("final:$task:$S/work2/tessarin-batch-$task.jsonl")
    [ -e "$first" ] || continue
    case " $caught_tasks " in
      *" $task "*) runs+=("orphan=$(member "$S/held-statuses.json" "j['$task']"):$task:$first") ;;
      *) runs+=("earlier:$task:$first") ;;
    esac
  else
    runs+=("final:$task:$first")
  fi
done
for task in $lost_tasks; do
  [ -e "$S/work2/tessarin-batch-$task.jsonl" ] ||
    fail "task $task was not run again"
done
outcome=$("${tool[@]}" check "$S/manifest.json" "$tree" "$S/expected" \
            "$S/jobs2.json" "removed=0$fresh" "${runs[@]}") || fail "after the tasks ran twice"
say "task run twice: slurmd of $lost killed, tasks" \
    "$caught_tasks held with $held_temporaries temporary files (kept by the" \
    "copies); copies done $(member "$S/times2.json" '"%.1f" % j["ended_at"]') s" \
    "after; tasks per node $(placement "$S/jobs2.json");" \
    "held tasks ended with $(member "$S/held-statuses.json" '" ".join("%s:%s" % i for i in sorted(j.items()))');" \
    "$(wc -l <"$S/outputs-after") outputs not published again; $outcome"
wait_idle
remove_outputs

# 3. Without requeueing: the lost node's tasks end NODE_FAIL, and only they
# are submitted again, by the README's script.
submit "$S/work3" --no-requeue --array=0-$((TASKS - 1))
first_job=$job
catch_node "$S/caught3.json" "$S/work3"
cluster kill-node "$lost" || fail "cannot kill $lost"
runs=()
save_lost_runs "$S/work3" "$S/killed3"
debris=$(named "$held")
wait_job "$first_job" "$TASKS" "$S/jobs3.json" "$S/times3.json"
for task in $lost_tasks; do
  [ "$(member "$S/jobs3.json" "j['$task']['state']")" = NODE_FAIL ] ||
    fail "task $task of the lost node did not end NODE_FAIL"
done
again=$(cd "$S/work3" && client timeout 30 "$S/resubmit-missing" \
          "$first_job" "$TASKS" "$tree") || fail "the resubmission script"
again=${again%%;*}
submitted=$(client squeue -h -r -j "$again" -t all -o '%K' | sort -n | paste -sd' ')
[ "$submitted" = "$lost_tasks" ] ||
  fail "resubmitted tasks $submitted, not the lost $lost_tasks"
cluster start-slurmd "$lost" || fail "cannot start slurmd on $lost again"
wait_job "$again" "$(wc -w <<<"$lost_tasks")" "$S/jobs3b.json" "$S/times3b.json"
for task in $(seq 0 $((TASKS - 1))); do
  runs+=("final:$task:$S/work3/tessarin-batch-$task.jsonl")
done
outcome=$("${tool[@]}" check "$S/manifest.json" "$tree" "$S/expected" \
            "$S/jobs3.json,$S/jobs3b.json" "removed=$debris$fresh" "${runs[@]}") ||
  fail "after resubmitting"
say "resubmitted: $lost killed with tasks $lost_tasks ($caught_tasks" \
    "converting, holding $(wc -w <<<"$held") temporary files, $debris named)," \
    "NODE_FAIL after" \
    "$(member "$S/times3.json" '"%.1f" % j["ended_at"]') s; tasks $submitted" \
    "alone submitted again, done on $(member "$S/jobs3b.json" '" ".join(t["node"] for k, t in sorted(j.items()))'); $outcome"

wait_idle
remove_outputs

# 4. A node lost while the outputs go to a tree of their own (--out-dir),
# which no walk visits: whatever the killed tasks held is gone or removed
# by the runs after them all the same.
out="$S/out"
batch_args=(--out-dir "$out")
submit "$S/work4" --requeue --array=0-$((TASKS - 1))
catch_node "$S/caught4.json" "$S/work4"
cluster kill-node "$lost" || fail "cannot kill $lost"
runs=()
save_lost_runs "$S/work4" "$S/killed4"
[ "$(wc -w <<<"$held")" -ge 1 ] || fail "the killed tasks held no temporary file"
debris=$(named "$held")
wait_job "$job" "$TASKS" "$S/jobs4.json" "$S/times4.json"
for task in $(seq 0 $((TASKS - 1))); do
  runs+=("final:$task:$S/work4/tessarin-batch-$task.jsonl")
done
outcome=$("${tool[@]}" check "$S/manifest.json" "$tree" "$S/expected" \
            "$S/jobs4.json" "removed=$debris,out=$out$fresh" "${runs[@]}") ||
  fail "after the node loss under --out-dir"
say "node lost under --out-dir: $lost killed with tasks $lost_tasks" \
    "($caught_tasks converting, holding $(wc -w <<<"$held") temporary files," \
    "$debris named); all done $(member "$S/times4.json" '"%.1f" % j["ended_at"]') s" \
    "after the kill; $outcome"
cluster start-slurmd "$lost" || fail "cannot start slurmd on $lost again"

say "passed in $(since "$began" "$(now)") s"
