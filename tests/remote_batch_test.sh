#!/bin/bash
# b_wavetrak-batch on other machines for real: an OpenSSH server started here on 127.0.0.1,
# listening on two free ports that stand for two machines, each with its own home folder (so
# its own working folders) and the built programs on its PATH; a key made for the test. The
# records are copied there and their results back; the summary must equal a local run's, and
# --resume after a killed run must finish the rest. The server and the shared connections to it
# are stopped at the end.
# Usage: remote_batch_test.sh BUILD_DIR BATCH_SCRIPT EXAMPLE_DIR
set -euo pipefail
build=$1
batch=$2
example=$3
for tool in /usr/sbin/sshd ssh ssh-keygen rsync parallel perl python3; do
    command -v "$tool" > /dev/null ||
        { echo "$tool is not installed: skipped (scripts/install-deps --tests installs it)"; exit 77; }
done

export PATH="$build:$PATH"  # the programs for the local run
work=$(mktemp -d)
sshd_pid=
stop_server() {
    for port in "${port1:-}" "${port2:-}"; do
        [ -z "$port" ] || ssh -o ControlPath="$work/connection-$port" -O exit x 2> /dev/null || true
    done
    if [ -n "$sshd_pid" ] && kill -0 "$sshd_pid" 2> /dev/null; then
        kill "$sshd_pid"
        for _ in $(seq 50); do kill -0 "$sshd_pid" 2> /dev/null || break; sleep 0.1; done
    fi
    rm -rf "$work"
}
trap stop_server EXIT
failures=0
check() {  # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# The server: its own host key, the test's key, 127.0.0.1 only, two free ports.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port1=$(free_port)
port2=$(free_port)
while [ "$port2" = "$port1" ]; do port2=$(free_port); done
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/key"
cp "$work/key.pub" "$work/authorized_keys"
mkdir "$work/machine1" "$work/machine2"
user=$(id -un)
path="$build:/usr/local/bin:/usr/bin:/bin"
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port1
ListenAddress 127.0.0.1:$port2
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $user
Match LocalPort $port1
    SetEnv HOME=$work/machine1 PATH=$path
Match LocalPort $port2
    SetEnv HOME=$work/machine2 PATH=$path
CONFIG
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$work/sshd_config" -E "$work/sshd.log" &
sshd_pid=$!
# One connection to each machine, shared by the many ssh and rsync calls a record takes (as a
# user's ~/.ssh/config would have it for a campaign of many small records).
options="-i $work/key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
options+=" -o ControlMaster=auto -o ControlPath=$work/connection-%p -o ControlPersist=60"
printf 'ssh -p %s %s %s@127.0.0.1\nssh -p %s %s %s@127.0.0.1\n' \
    "$port1" "$options" "$user" "$port2" "$options" "$user" > "$work/machines"
up=0
for _ in $(seq 100); do
    # shellcheck disable=SC2086
    if ssh -p "$port1" $options "$user@127.0.0.1" true 2> /dev/null &&
        ssh -p "$port2" $options "$user@127.0.0.1" true 2> /dev/null; then up=1; break; fi
    sleep 0.1
done
[ "$up" -eq 1 ] || { echo "the test's ssh server did not start:"; cat "$work/sshd.log"; exit 1; }
# shellcheck disable=SC2086
check "each machine has its own home and the programs" \
    test "$(ssh -p "$port2" $options "$user@127.0.0.1" 'echo $HOME; command -v b_wavetrak')" = \
    "$work/machine2"$'\n'"$build/b_wavetrak"

# Six records, each with its own signal, here and in a copy run on the "machines".
make_records() {  # folder
    mkdir "$1"
    for r in 1 2 3 4 5 6; do
        mkdir "$1/r$r"
        cp "$example"/*.in "$1/r$r/"
        awk -v k="$r" '{ printf "%s %.7e\n", $1, $2 * (1 + k / 10) }' "$example/b.in" > "$1/r$r/b.in"
    done
}
make_records "$work/local"
make_records "$work/remote"
records=(r1 r2 r3 r4 r5 r6)
status=0
(cd "$work/local" && "$batch" --refine --jobs 2 "${records[@]}" 2> "$work/local.err") || status=$?
check "the local batch succeeds" test "$status" -eq 0 || cat "$work/local.err"
start=$(date +%s.%N)
status=0
(cd "$work/remote" && "$batch" --refine --jobs 2 --sshloginfile "$work/machines" "${records[@]}" 2> "$work/remote.err") || status=$?
seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
check "the remote batch succeeds" test "$status" -eq 0 || cat "$work/remote.err"
check "its summary equals the local run's" cmp "$work/local/summary.csv" "$work/remote/summary.csv"
check "the results came back" test -s "$work/remote/r6/refined.csv" -a -s "$work/remote/r6/synth.out"
check "both machines ran records" \
    test "$(awk -F '\t' 'NR > 1 { print $2 }' "$work/remote/batch.joblog" | sort -u | wc -l)" -eq 2
check "the machines' working folders were cleaned up" \
    test -z "$(find "$work/machine1" "$work/machine2" -path '*/tmp/*' -name 'b.in')"
echo "remote batch: 6 records with the refinement on 2 machines over ssh in $seconds s"

# A campaign cut off after its first record finishes with --resume (with the same CPU shares
# as the local run: the refinement's last digits depend on its thread count).
rm -rf "$work/remote"
make_records "$work/remote"
(cd "$work/remote" && exec setsid "$batch" --refine --jobs 2 --sshloginfile "$work/machines" "${records[@]}" > /dev/null 2>&1) &
campaign=$!
for _ in $(seq 600); do
    [ "$(wc -l 2> /dev/null < "$work/remote/batch.joblog" || echo 0)" -ge 2 ] && break
    sleep 0.05
done
kill -- -"$campaign" 2> /dev/null || kill "$campaign" 2> /dev/null || true
wait "$campaign" 2> /dev/null || true
done_before=$(( $(wc -l < "$work/remote/batch.joblog") - 1 ))
check "the campaign was cut off before its end" test "$done_before" -ge 1 -a "$done_before" -lt 6
status=0
(cd "$work/remote" && "$batch" --refine --jobs 2 --sshloginfile "$work/machines" --resume "${records[@]}" 2> /dev/null) || status=$?
check "--resume finishes the rest" test "$status" -eq 0
check "each record ran once" test "$(($(wc -l < "$work/remote/batch.joblog") - 1))" -eq 6
check "the resumed summary equals the local run's" cmp "$work/local/summary.csv" "$work/remote/summary.csv"
echo "remote batch: cut off after $done_before of 6 records, resumed"

stop_server
sshd_pid=
check "the server is stopped" bash -c "! ss -ltn 2> /dev/null | grep -q '127.0.0.1:$port1 '"
if [ "$failures" -ne 0 ]; then echo "remote batch tests: $failures failed"; exit 1; fi
echo "remote batch tests: all passed"
