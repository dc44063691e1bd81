#!/bin/bash
# b_wavetrak-batch --slurm on a real one-node cluster: munged, slurmctld and slurmd started here
# with their state in a temporary folder, listening on 127.0.0.1 alone at two free ports, and
# stopped by their PIDs at the end. The summary must equal a local run's, a failing record must be a failed row, the
# array's script must pass shellcheck, and --resume must finish an array that was cancelled.
# Needs root (slurmd starts the tasks as their user); skipped, with the reason, where the
# daemons cannot be started, unless WAVETRAK_REQUIRE_SLURM=1 (CI), where that fails.
# Usage: slurm_batch_test.sh BUILD_DIR BATCH_SCRIPT EXAMPLE_DIR
set -euo pipefail
build=$(realpath "$1")
batch=$(realpath "$2")
example=$(realpath "$3")

skip() {  # reason
    if [ "${WAVETRAK_REQUIRE_SLURM:-0}" = 1 ]; then echo "FAILED: $1 (WAVETRAK_REQUIRE_SLURM=1)"; exit 1; fi
    echo "$1: skipped"
    exit 77
}
for tool in munged slurmctld slurmd sbatch squeue scontrol scancel parallel python3; do
    command -v "$tool" > /dev/null || PATH="$PATH:/usr/sbin" command -v "$tool" > /dev/null ||
        skip "$tool is not installed (scripts/install-deps --tests installs it)"
done
[ "$(id -u)" -eq 0 ] || skip "a cluster of the test's own needs root"
# Told not to listen on every address, the daemons listen on the address this machine's name
# resolves to: the test needs it to be the loopback.
address=$(getent ahostsv4 "$(hostname)" | awk 'NR == 1 { print $1 }')
[[ "$address" == 127.* ]] || skip "this machine's name resolves to ${address:-nothing}, not to the loopback"
export PATH="$build:$PATH:/usr/sbin"

# The daemons' folder, which every user may enter (munged's socket is in it).
work=$(mktemp -d)
chmod 755 "$work"
cluster=$work/cluster
mkdir -p "$cluster"/{state,spool,log}
stop_cluster() {
    local pid_file pid
    for pid_file in "$cluster/slurmd.pid" "$cluster/slurmctld.pid" "$cluster/munged.pid"; do
        pid=$(cat "$pid_file" 2> /dev/null || true)
        [ -n "$pid" ] || continue
        kill "$pid" 2> /dev/null || continue
        for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    done
    rm -rf "$work"
}
trap stop_cluster EXIT
failures=0
check() {  # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

dd if=/dev/urandom of="$cluster/munge.key" bs=1024 count=1 status=none
chmod 600 "$cluster/munge.key"
munged --force --key-file="$cluster/munge.key" --socket="$cluster/munge.socket" \
    --pid-file="$cluster/munged.pid" --log-file="$cluster/log/munged.log" \
    --seed-file="$cluster/munge.seed" 2> "$cluster/log/munged.err" ||
    skip "munged did not start: $(head -n 1 "$cluster/log/munged.err")"
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
controller_port=$(free_port)
node_port=$(free_port)
while [ "$node_port" = "$controller_port" ]; do node_port=$(free_port); done
memory=$(awk '/^MemTotal:/ { print int($2 / 2048) }' /proc/meminfo)
cat > "$cluster/slurm.conf" <<CONF
ClusterName=wavetrak-test
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
AuthInfo=socket=$cluster/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/log/slurmctld.log
SlurmdLogFile=$cluster/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
MaxArraySize=4
ReturnToService=2
MpiDefault=none
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
# slurmd loads a cgroup plugin even with the tasks' plugins above, and its own choice fails
# where no cgroup tree is mounted.
echo "CgroupPlugin=cgroup/v1" > "$cluster/cgroup.conf"
export SLURM_CONF=$cluster/slurm.conf
slurmctld -f "$SLURM_CONF" 2> "$cluster/log/slurmctld.err" ||
    skip "slurmctld did not start: $(head -n 1 "$cluster/log/slurmctld.err")"
slurmd -N localhost -f "$SLURM_CONF" 2> "$cluster/log/slurmd.err" ||
    skip "slurmd did not start: $(head -n 1 "$cluster/log/slurmd.err")"
up=0
for _ in $(seq 150); do
    if [ "$(sinfo -h -o %t 2> /dev/null)" = idle ]; then up=1; break; fi
    sleep 0.2
done
[ "$up" -eq 1 ] || { tail -n 5 "$cluster"/log/*.log; skip "the cluster's node did not come up in 30 s"; }

# Records good and broken, each with its own signal, run here and on the cluster.
make_records() {  # folder
    mkdir "$1"
    for r in r1 r2 r3 r4; do
        mkdir "$1/$r"
        cp "$example"/*.in "$1/$r/"
        awk -v k="${r#r}" '{ printf "%s %.7e\n", $1, $2 * (1 + k / 10) }' "$example/b.in" > "$1/$r/b.in"
    done
    mkdir "$1/broken"
    cp "$example/wavetrak.in" "$example/a.in" "$1/broken/"
}
records=(r1 broken r2 missing r3 r4)
make_records "$work/local"
make_records "$work/slurm"
local_status=0
(cd "$work/local" && "$batch" --refine --jobs 2 "${records[@]}" 2> /dev/null) || local_status=$?
start=$(date +%s.%N)
status=0
(cd "$work/slurm" && "$batch" --slurm --refine "${records[@]}" 2> "$work/slurm.err") || status=$?
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
check "the Slurm batch ends as the local one (1: a record failed)" test "$status" -eq "$local_status" -a "$status" -eq 1
check "its summary equals the local run's" cmp "$work/local/summary.csv" "$work/slurm/summary.csv"
check "the failing record is a failed row naming the program" \
    grep -q '^broken,failed,b_wavetrak exited with status 1: ' "$work/slurm/summary.csv"
check "the records ran as job arrays of at most MaxArraySize tasks, said on standard error" \
    test "$(grep -cxE 'b_wavetrak-batch: job array [0-9]+: records (1 to 4|5 to 5) of 5' "$work/slurm.err")" -eq 2
check "each folder keeps its files" test -s "$work/slurm/r4/refined.csv" -a -s "$work/slurm/r4/transcript.txt"
check "each task was kept to the one CPU Slurm gave it" \
    test "$(cat "$work"/slurm/batch-slurm/*.out | grep -cE '^[a-z0-9]+: task [0-9]+ on CPUs [0-9]+$')" -eq 5
if command -v shellcheck > /dev/null; then
    check "the array's script passes shellcheck" shellcheck "$work/slurm/batch-slurm/array.sh"
fi
echo "slurm batch: 5 records with the refinement as two job arrays in $seconds s"

# A campaign held, two of its tasks let run, the arrays then cancelled: the rest are failed rows
# "not run", and --resume runs just those.
rm -rf "$work/slurm"
make_records "$work/slurm"
(cd "$work/slurm" && exec "$batch" --slurm --refine --sbatch=--hold "${records[@]}" > /dev/null 2> "$work/held.err") &
campaign=$!
jobs=()
for _ in $(seq 100); do
    mapfile -t jobs < <(sed -n 's/^b_wavetrak-batch: job array \([0-9]*\):.*/\1/p' "$work/held.err")
    [ ${#jobs[@]} -lt 2 ] || break
    sleep 0.1
done
scontrol release "${jobs[0]}_[0-1]"
for _ in $(seq 300); do
    [ -e "$work/slurm/r1/batch.status" ] && [ -e "$work/slurm/broken/batch.status" ] && break
    sleep 0.1
done
touch -d '2000-01-01' "$work/slurm/r1/transcript.txt"
scancel "${jobs[@]}"
status=0
wait "$campaign" || status=$?
check "the cancelled campaign ends with status 1" test "$status" -eq 1
check "the records not run are failed rows that say so" \
    test "$(grep -c ',failed,not run (see batch-slurm/),' "$work/slurm/summary.csv")" -eq 3
status=0
(cd "$work/slurm" && "$batch" --slurm --refine --resume "${records[@]}" 2> "$work/resumed.err") || status=$?
check "--resume submits the three records left" \
    grep -qx 'b_wavetrak-batch: job array [0-9]*: records 1 to 3 of 3' "$work/resumed.err"
check "the records that ran are not run again" test "$work/slurm/r1/transcript.txt" -ot "$work/slurm/r4/transcript.txt"
check "the resumed summary equals the local run's" cmp "$work/local/summary.csv" "$work/slurm/summary.csv"

# A submission Slurm refuses: said with sbatch's own message, every record a row "not run".
status=0
(cd "$work/slurm" && "$batch" --slurm --partition nosuch r1 r2 > /dev/null 2> "$work/refused.err") || status=$?
check "a refused submission ends with status 1" test "$status" -eq 1
check "and says why, in sbatch's words" grep -q '^b_wavetrak-batch: sbatch: .*partition' "$work/refused.err"
check "its records are rows not run" \
    test "$(grep -c ',failed,not run (see batch-slurm/),' "$work/slurm/summary.csv")" -eq 2

# A campaign stopped by a signal cancels its array.
(cd "$work/slurm" && exec "$batch" --slurm --sbatch=--hold r1 > /dev/null 2> "$work/stopped.err") &
campaign=$!
for _ in $(seq 100); do grep -q 'job array' "$work/stopped.err" && break; sleep 0.1; done
kill -TERM "$campaign"
wait "$campaign" || true
check "a campaign stopped by a signal leaves no job behind" test -z "$(squeue -h -o %i)"

stop_cluster
trap - EXIT
check "the daemons are stopped" bash -c "! ss -ltn 2> /dev/null | grep -q '127.0.0.1:$controller_port '"
if [ "$failures" -ne 0 ]; then echo "slurm batch tests: $failures failed"; exit 1; fi
echo "slurm batch tests: all passed"
