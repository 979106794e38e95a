#!/bin/bash
# The runit and s6 examples under their real supervisors, each in a pid
# namespace of the test's own: the service comes up, its lines and
# tavrun's records reach the log service, a crash loop backs off, "term"
# restarts it and "down" stops it gracefully, leaving no pid file.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
TAVRUN_BIN=$bin
[ "$(id -u)" -eq 0 ] || skip "needs root"

# The daemon ticks until a file tells it to crash, then exits at once.
cat >"$scratch/daemon" <<SH
#!/bin/sh
while :; do [ -e "$scratch/crash" ] && exit 1; echo "tick \$\$"; sleep 0.1; done
SH
chmod +x "$scratch/daemon"

# A supervisor a row: the example, the program that runs it (runsv a
# service directory, s6-svscan a directory of them), and its commands to
# stop the command once and to take the service down.
rows=("runit|runsv|sv term|sv down" "s6|s6-svscan|s6-svc -t|s6-svc -d")
for row in "${rows[@]}"; do
    IFS='|' read -r name runner term down <<<"$row"
    need "$runner"
    need "${term%% *}"
    dir=$scratch/$name svc=$scratch/$name/example log=$scratch/$name/log
    pidfile=$dir/example.pid
    mkdir -p "$dir"
    cp -r "$src/examples/$name/example" "$svc"
    find "$svc" -type f -exec sed -i -e "s|/usr/sbin/tavrun|$bin|" \
        -e "s|/usr/bin/example-daemon|$scratch/daemon|" -e "s|/run/example.pid|$pidfile|g" \
        -e "s|/var/log/example|$log|g" {} +
    target=$svc
    [ "$runner" = s6-svscan ] && target=$dir
    unshare --pid --fork --mount-proc --kill-child "$runner" "$target" >"$dir/out" 2>&1 &
    namespace=$!
    started_pids="$started_pids $namespace"

    check "$name: up" wait_for 10 test -s "$pidfile"
    check "$name: the service's lines and the record reach the log" wait_for 10 bash -c \
        "grep -qE '^tavrun: run 1: pid [0-9]+ started$' '$log/current' && grep -q '^tick ' '$log/current'"
    touch "$scratch/crash"
    check "$name: a crash loop backs off" wait_for 10 grep -q "; restart in 2 s$" "$log/current"
    rm "$scratch/crash"
    check "$name: runs again" wait_for 10 bash -c "tail -n 1 '$log/current' | grep -q '^tick '"
    first=$(cat "$pidfile")
    $term "$svc"
    check "$name: term stops the command gracefully" wait_for 10 \
        grep -q "^tavrun: stop: SIGTERM sent to pid $first$" "$log/current"
    check "$name: and starts it again" wait_for 10 bash -c \
        "[ -s '$pidfile' ] && [ \"\$(cat '$pidfile')\" != '$first' ]"
    check "$name: running" wait_for 10 bash -c "tail -n 1 '$log/current' | grep -q '^tick '"
    second=$(cat "$pidfile")
    $down "$svc"
    check "$name: down stops it, leaving no pid file" wait_for 10 test ! -e "$pidfile"
    check "$name: gracefully" wait_for 10 grep -q "^tavrun: stop: SIGTERM sent to pid $second$" "$log/current"
    signal_started KILL "$namespace"
    wait "$namespace" 2>/dev/null
done
finish
