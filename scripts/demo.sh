#!/usr/bin/env bash
# A short demo of tavrun supervising a command: pid files, restarts, the
# output relayed to a log file with a record of each run (-e), and SIGTERM
# ending it all cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/tavrun
# shellcheck source=scripts/signal_started.sh
. scripts/signal_started.sh
TAVRUN_BIN=$bin
dir=$(mktemp -d /tmp/tavrun-demo.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

wait_for() {  # wait_for SECONDS CONDITION...
  local tries=$(($1 * 50)); shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || { echo "demo: timed out waiting for: $*" >&2; exit 1; }
    sleep 0.02
  done
}
runs_at_least() { [ -f demo.log ] && [ "$(grep -c '^run of' demo.log)" -ge "$1" ]; }

echo "\$ tavrun -e -P sup.pid -p child.pid -o demo.log -r sh -c 'echo \"run of \$\$\"; sleep 0.2'"
"$bin" -e -P sup.pid -p child.pid -o demo.log -r sh -c 'echo "run of $$"; sleep 0.2'
echo "(tavrun returned $? once the command ran; the supervisor runs detached)"
supervisor=$(cat sup.pid)
echo "read the moment it returned: sup.pid $supervisor, child.pid $(cat child.pid)"
title=$(tr '\0' ' ' < "/proc/$supervisor/cmdline" | sed 's/ *$//')
echo "supervisor pid $supervisor, title: $title"

wait_for 15 runs_at_least 3
echo "demo.log after two restarts:"
sed 's/^/  /' demo.log
lines=$(wc -l < demo.log)

echo "\$ kill -TERM $supervisor    # forwarded; the supervisor waits for the command, then leaves"
signal_started TERM "$supervisor"
wait_for 10 gone "$supervisor"
echo "supervisor gone; pid files left: $(find . -name "*.pid" | wc -l); demo.log ends with:"
tail -n "+$((lines + 1))" demo.log | tail -n 3 | sed 's/^/  /'
