#!/bin/bash
# b_wavetrak-batch through GNU parallel on this machine: records good, broken and doubtful, the
# summary checked against each folder's own b.out and refined.csv, and its statuses against
# each folder's own exit status and diagnostics; --from, --resume, usage errors, and the
# copying to other machines as a dry run.
# Usage: batch_test.sh BUILD_DIR BATCH_SCRIPT EXAMPLE_DIR
set -euo pipefail
build=$1
batch=$2
example=$3
command -v parallel > /dev/null || { echo "GNU parallel is not installed: skipped"; exit 77; }
export PATH="$build:$PATH"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
check() {  # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

for r in good1 broken good2; do
    mkdir "$r"
    cp "$example"/*.in "$r/"
done
rm broken/b.in
# A second good record with its own signal: the tone's phase moved.
awk '{ printf "%s %.7e\n", $1, -$2 }' "$example/b.in" > good2/b.in

status=0
"$batch" --refine --jobs 2 good1 broken good2 2> batch.err || status=$?
check "the batch exits 1 when a record fails" test "$status" -eq 1
check "the summary has its header" \
    test "$(head -n 1 summary.csv)" = "record,status,message,component,amp,freq_hz,phase,refined_amp,refined_amp_sd,refined_freq_hz,refined_freq_hz_sd,refined_phase,refined_phase_sd,snr,notes"

# Each good record's rows, recomputed here from its own b.out and refined.csv.
expected_rows() {  # record
    local r=$1
    tr -s ' \t\r\n' '\n' < "$r/b.out" | awk 'NF' | tail -n +2 | paste -d ' ' - - - |
        awk -v r="$r" '{ printf "%s,ok,,%d,%s,%.7g,%s\n", r, NR, $1, $2 / (2 * 3.141592653589793), $3 }' > "$r.base"
    awk -F, 'NR > 1 && $1 != "offset" { print "," $2 "," $3 "," $4 "," $5 "," $6 "," $7 "," $8 "," $9 }' "$r/refined.csv" > "$r.refined"
    paste -d '' "$r.base" "$r.refined"
}
for r in good1 good2; do
    check "$r's rows match its b.out and refined.csv" \
        diff <(grep "^$r," summary.csv) <(expected_rows "$r")
done
check "three components for each good record" test "$(grep -c '^good1,ok,,' summary.csv)" -eq 3
check "the broken record is listed with its status and message" \
    grep -q '^broken,failed,b_wavetrak exited with status 1: b_wavetrak: Failed to open file: b.in (No such file or directory),,,,,,,,,,,,$' summary.csv
check "the rows follow the order given" \
    test "$(cut -d, -f1 summary.csv | uniq | tr '\n' ' ')" = "record good1 broken good2 "
check "each folder keeps its transcript and status" test -s good1/transcript.txt -a "$(cat good1/batch.status)" = 0
check "a failed record's status names the program" test "$(sed -n 2p broken/batch.status)" = b_wavetrak

# With --refine the status holds as without: an empty b.in, which b_wavetrak reads (status 0,
# a word on standard error) and the refinement refuses, fails naming the refinement; a band
# with no line in it gives a component the refinement notes, a warning with the note.
mkdir blank weak
cp "$example"/*.in blank/
: > blank/b.in
cp "$example"/*.in weak/
awk 'NR == 2 { print $1 + 1; next } { print } END { print "300 5" }' "$example/wavetrak.in" > weak/wavetrak.in
status=0
"$batch" --refine blank weak 2> /dev/null || status=$?
check "an empty b.in fails in the refinement, which the message names" \
    grep -q '^blank,failed,"b_wavetrak-refine exited with status 1: b_wavetrak-refine: ./b.in: 0 points' summary.csv
check "the empty record's status names the refinement" test "$(sed -n 2p blank/batch.status)" = b_wavetrak-refine
note=$(grep '^4,' weak/refined.csv | sed -n 's/^[^"]*"\([^"]*\)".*/\1/p')
check "the band without a line is noted in the refinement" test -n "$note"
check "a noted component makes the record a warning, the note in the message and the notes column" \
    grep -qF "weak,warning,\"component 4: $note\",4," summary.csv
row=$(grep '^weak,warning,.*,4,' summary.csv)
check "the notes column carries the note" test "${row%,\""$note"\"}" != "$row"

# --from and --resume: a campaign that was run is not run again.
printf 'good1\n\n# a comment\ngood2\n' > list
touch -d '2000-01-01' good1/transcript.txt
"$batch" --from list > /dev/null 2>&1 || status=$?
check "--from runs the listed records without the refinement" \
    test "$(head -n 1 summary.csv)" = "record,status,message,component,amp,freq_hz,phase" -a "$(wc -l < summary.csv)" -eq 7
check "good1 ran again" test good1/transcript.txt -nt list
touch -d '2000-01-01' good1/transcript.txt
"$batch" --from list --resume > /dev/null 2>&1
check "--resume runs nothing that the job log shows as run" test ! good1/transcript.txt -nt list
check "--resume still summarizes every record" test "$(grep -c ',ok,' summary.csv)" -eq 6

# Runs that end with status 0 but say something are warnings, never "ok": a header line (0
# points read), a NaN half-way (read up to it), a value whose square overflows, an empty b.in.
for r in header nan huge empty; do
    mkdir "$r"
    cp "$example"/*.in "$r/"
done
{ echo "time amplitude"; cat "$example/b.in"; } > header/b.in
awk 'NR == 1000 { print $1, "NaN"; next } { print }' "$example/b.in" > nan/b.in
awk 'NR == 10 { print $1, "1e308"; next } { print }' "$example/b.in" > huge/b.in
: > empty/b.in
status=0
"$batch" header nan huge empty /nonexist 2> batch.err || status=$?
check "a failed record makes the exit status 1" test "$status" -eq 1
for r in header nan huge empty; do
    check "$r is a warning with the run's first diagnostic" \
        grep -qF "$r,warning,\"$(head -n 1 "$r/diagnostics.txt" | sed 's/"/""/g')\"," summary.csv
done
check "a folder that is not there is listed as failed" grep -q '^/nonexist,failed,no such folder,,,,$' summary.csv
check "and the shell says nothing of it" bash -c "! grep -q 'cd:' batch.err"
status=0
"$batch" header good1 > /dev/null 2>&1 || status=$?
check "warnings without failures make the exit status 4" test "$status" -eq 4
status=0
"$batch" good1 good2 > /dev/null 2>&1 || status=$?
check "records all ok make the exit status 0" test "$status" -eq 0
check "--version prints the version" bash -c "'$batch' --version | grep -qx 'b_wavetrak-batch 1.1'"

# Other machines: each record is copied there and its results back, as a dry run.
printf 'server1\n' > machines
touch -d '2000-01-01' good1/transcript.txt
"$batch" --dry-run --refine --sshloginfile machines good1 /nonexist > dry.txt 2> dry.err
check "the dry run says one line a record" test "$(wc -l < dry.txt)" -eq 2
check "the dry run copies the record there and its results back" \
    grep -q '^good1: b_wavetrak, then b_wavetrak-refine, on a machine of machines: good1 copied there with rsync, and its b.out .* refined.csv .* copied back$' dry.txt
check "the dry run names a folder that is not there" grep -q '^/nonexist: no such folder' dry.txt
check "the dry run runs nothing" test ! good1/transcript.txt -nt list
"$batch" --dry-run --slurm --partition short --time 10 --sbatch=--account=vib --refine good1 > dry.txt 2> dry.err
check "a dry run on Slurm names the array and the site's options" \
    grep -qF 'good1: b_wavetrak, then b_wavetrak-refine, as a task of a Slurm job array (sbatch --job-name=b_wavetrak-batch' dry.txt
check "and the partition, the time limit and the site's option" \
    grep -qF -- '--partition=short --time=10 --account=vib)' dry.txt

# Usage errors: status 2 and a pointer to --help.
usage_error() {  # arguments...
    local out code=0
    out=$("$batch" "$@" 2>&1) || code=$?
    if [ "$code" -ne 2 ] || [[ "$out" != *"--help"* ]]; then echo "  got $code: $out"; return 1; fi
}
check "no record is a usage error" usage_error
check "an unknown option is a usage error" usage_error --frobnicate good1
check "--jobs 0 is a usage error" usage_error --jobs 0 good1
check "a missing --from file is a usage error" usage_error --from nowhere
check "Slurm's options without --slurm are a usage error" usage_error --time 10 good1
check "--slurm with other machines is a usage error" usage_error --slurm --sshloginfile machines good1
check "--help prints usage" bash -c "'$batch' --help | grep -q 'Usage: b_wavetrak-batch'"

if [ "$failures" -ne 0 ]; then echo "batch tests: $failures failed"; exit 1; fi
echo "batch tests: all passed"
