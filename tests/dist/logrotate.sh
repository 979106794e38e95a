#!/bin/bash
# The logrotate example with copytruncate while a supervised command writes:
# the live file starts again at offset 0 with whole lines, no NUL hole, and
# every line is in the copy or the live file but for the copy-then-truncate
# window.
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || skip "needs root"
command -v logrotate >/dev/null || skip "logrotate not installed"
log=$scratch/example.log
sed -e "s|/var/log/example.log|$log|" -e '/compress/d' "$src/examples/logrotate.d/example" >"$scratch/rotate.conf"
chmod 0644 "$scratch/rotate.conf"
check "the example rotates by copytruncate" grep -q copytruncate "$scratch/rotate.conf"

"$bin" -f -P "$scratch/sup.pid" -o "$log" sh -c 'i=0; while :; do echo "line $i"; i=$((i + 1)); sleep 0.002; done'
wait_for 10 test -s "$scratch/sup.pid"
supervisor=$(cat "$scratch/sup.pid")
started_pids=$supervisor
check "the writer is under way" wait_for 10 grep -q '^line 200$' "$log"
logrotate -f -s "$scratch/state" "$scratch/rotate.conf"
check "logrotate succeeds" test $? -eq 0
check "rotated copy exists" test -s "$log.1"
check "live file receives lines after the rotation" wait_for 10 bash -c "[ \$(wc -l <'$log') -ge 100 ]"
kill -TERM "$supervisor"
check "supervisor ends" wait_for 10 gone "$supervisor"

check "live file has no NUL bytes" bash -c "! tr -d '\n' <'$log' | grep -qaP '\x00'"
check "live file starts with a whole line at offset 0" bash -c "head -c 5 '$log' | grep -q '^line '"
check "every line of both files is whole" bash -c "! cat '$log.1' '$log' | grep -vqE '^line [0-9]+\$'"
last_copied=$(tail -n 1 "$log.1" | cut -d' ' -f2)
first_live=$(head -n 1 "$log" | cut -d' ' -f2)
check "lines in order across the rotation" test "$first_live" -gt "$last_copied"
check "no line doubled or missing inside either file" bash -c \
    "cat '$log.1' '$log' | cut -d' ' -f2 | awk 'NR>1 && \$1!=prev+1 && !(prev==$last_copied) {bad=1} {prev=\$1} END{exit bad}'"
lost=$((first_live - last_copied - 1))
echo "lines lost in the copy-then-truncate window: $lost"
check "only the copy-then-truncate window is lost (under 200 lines)" test "$lost" -lt 200
finish
