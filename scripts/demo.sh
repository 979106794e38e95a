#!/usr/bin/env bash
# A short demo: tavrun detaches a command and the shell gets its prompt back.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/tavrun
dir=$(mktemp -d /tmp/tavrun-demo.XXXXXX)
trap 'rm -rf "$dir"' EXIT

echo "== exec-in-place: tavrun -f sh -c 'echo \$\$ > in-place.pid; sleep 0.2'"
"$bin" -f sh -c "echo \$\$ > $dir/in-place.pid; sleep 0.2"
echo "tavrun returned $? at once; the command runs detached as pid $(
  for _ in $(seq 100); do [ -s "$dir/in-place.pid" ] && break; sleep 0.02; done
  cat "$dir/in-place.pid")"
