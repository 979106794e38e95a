#!/bin/bash
# The logrotate example, forced twice while a supervised command writes
# without pause: every line is in exactly one file, whole and in order.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
TAVRUN_BIN=$bin
[ "$(id -u)" -eq 0 ] || skip "needs root"
need logrotate
log=$scratch/example.log
sed -e "s|/var/log/example.log|$log|" -e "s|/run/example.tavrun.pid|$scratch/sup.pid|g" \
    -e '/compress/d' "$src/examples/logrotate.d/example" >"$scratch/rotate.conf"
chmod 0644 "$scratch/rotate.conf"
check "the example signals the supervisor" grep -q 'kill -HUP' "$scratch/rotate.conf"

# shellcheck disable=SC2016 # the command line is for sh -c
"$bin" -f -H -P "$scratch/sup.pid" -o "$log" sh -c 'i=0; while :; do echo "line $i"; i=$((i + 1)); done'
supervisor=$(cat "$scratch/sup.pid")
started_pids=$supervisor
for round in 1 2; do
    check "the writer is under way ($round)" wait_for 10 test -s "$log"
    logrotate -f -s "$scratch/state" "$scratch/rotate.conf"
    check "logrotate succeeds ($round)" test $? -eq 0
    check "the supervisor reopens the file ($round)" wait_for 10 test -s "$log"
done
signal_started TERM "$supervisor"
check "supervisor ends" wait_for 10 gone "$supervisor"

check "three files" test -s "$log.2" -a -s "$log.1" -a -s "$log"
check "every line whole, in order, exactly once" bash -c \
    "cat '$log.2' '$log.1' '$log' | awk '\$0 != \"line \" NR - 1 {bad = 1} END {exit bad}'"
echo "lines relayed across the rotations: $(cat "$log.2" "$log.1" "$log" | wc -l)"
logrotate -f -s "$scratch/state" "$scratch/rotate.conf" >"$scratch/down" 2>&1
check "with the service down, logrotate succeeds quietly" test $? -eq 0 -a ! -s "$scratch/down"
finish
