#!/usr/bin/env bash
# One supervised run with restarts under valgrind memcheck: no error and
# no definite leak in the invoker, the supervisor or a forked child.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/tavrun
# shellcheck source=scripts/signal_started.sh
. scripts/signal_started.sh
dir=$(mktemp -d /tmp/tavrun-memcheck.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
TAVRUN_DIR=$dir  # valgrind runs the supervisor: it is known by where it works

valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
  --trace-children=no --log-file="$dir/vg.%p" \
  "$bin" -r -P sup.pid -p child.pid -o out.log -t memcheck sh -c 'echo "line from $$"; printf partial'

for _ in $(seq 600); do [ -s sup.pid ] && break; sleep 0.1; done
supervisor=$(cat sup.pid)
# Three children, two restarts (valgrind is slow: allow a minute).
for _ in $(seq 600); do [ "$(grep -c 'line from' out.log 2>/dev/null)" -ge 3 ] && break; sleep 0.1; done
restarts=$(grep -c 'line from' out.log || true)
signal_started TERM "$supervisor"
for _ in $(seq 300); do alive "$supervisor" || break; sleep 0.1; done
if alive "$supervisor"; then echo "memcheck: supervisor did not exit" >&2; exit 1; fi

status=0
for log in vg.*; do
  if grep -qE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]' "$log"; then
    echo "memcheck: errors in $log:" >&2; cat "$log" >&2; status=1
  fi
done
summaries=$(grep -l 'ERROR SUMMARY: 0 errors' vg.* | wc -l)
echo "memcheck: $restarts children relayed, $summaries processes checked, status $status"
[ "$restarts" -ge 3 ] || { echo "memcheck: too few restarts" >&2; exit 1; }
exit $status
