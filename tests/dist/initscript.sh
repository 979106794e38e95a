#!/bin/bash
# The System V init script example: start, status, stop, status, as root;
# its daemon ignores SIGTERM, so the stop ends by -k.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
TAVRUN_BIN=$bin
[ "$(id -u)" -eq 0 ] || skip "needs root"
need start-stop-daemon
need /lib/lsb/init-functions

cat >"$scratch/daemon" <<'SH'
#!/bin/sh
trap '' TERM
while :; do echo "tick $$"; sleep 0.1; done
SH
chmod +x "$scratch/daemon"
mkdir "$scratch/etc-default"
# The script reads its settings from /etc/default/NAME; point it at ours.
sed -e "s|/etc/default/\$NAME|$scratch/etc-default/\$NAME|g" "$src/examples/init.d/example" >"$scratch/example"
chmod +x "$scratch/example"
cat >"$scratch/etc-default/example" <<CONF
TAVRUN=$bin
DAEMON=$scratch/daemon
RUNDIR=$scratch
LOGFILE=$scratch/example.log
STOP_TIMEOUT=1
CONF

"$scratch/example" start >"$scratch/out" 2>&1
check "start succeeds" test $? -eq 0
check "supervisor pid file appears" wait_for 10 test -s "$scratch/example.tavrun.pid"
check "child pid file appears" wait_for 10 test -s "$scratch/example.pid"
supervisor=$(cat "$scratch/example.tavrun.pid")
child=$(cat "$scratch/example.pid")
started_pids="$supervisor $child"
check "supervisor runs" alive "$supervisor"
check "daemon runs" alive "$child"
check "log receives the daemon's lines" wait_for 10 grep -qs "^tick $child\$" "$scratch/example.log"
check "and the record of its start" grep -q "^tavrun: run 1: pid $child started\$" "$scratch/example.log"
check "the daemon runs in /" test "$(readlink "/proc/$child/cwd")" = /
"$scratch/example" start >"$scratch/again" 2>&1
check "second start says it already runs" grep -q "already running" "$scratch/again"
check "without tavrun's own word inside the LSB line" bash -c "! grep -q 'tavrun:' '$scratch/again'"
"$scratch/example" status >"$scratch/status" 2>&1
check "status while running is 0" test $? -eq 0
check "status names the supervisor by its pid file" \
    grep -qx "supervisor: pid $supervisor ($scratch/example.tavrun.pid)" "$scratch/status"
check "and the command by its" grep -qx "command: pid $child ($scratch/example.pid)" "$scratch/status"
mv "$scratch/example.log" "$scratch/example.log.1"
"$scratch/example" reload >"$scratch/reload" 2>&1
check "reload succeeds" test $? -eq 0
check "reload reopens the log" wait_for 10 test -s "$scratch/example.log"

"$scratch/example" stop >"$scratch/stop" 2>&1
check "stop succeeds" test $? -eq 0
check "supervisor gone" wait_for 10 gone "$supervisor"
check "daemon gone" wait_for 10 gone "$child"
check "pid files removed" test ! -e "$scratch/example.tavrun.pid" -a ! -e "$scratch/example.pid"
check "-k ended the stop" grep -q "^tavrun: stop: SIGKILL sent after 1 s\$" "$scratch/example.log.1" "$scratch/example.log"
"$scratch/example" status >"$scratch/status2" 2>&1
check "status when stopped is 3" test $? -eq 3
finish
