#!/bin/bash
# The container example under a real OCI runtime: the Dockerfile's
# ENTRYPOINT runs as pid 1 under crun, in a root file system made of the
# built binary, busybox and the C library it links, with the service
# replaced by a script that does what each case asks of it.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
[ "$(id -u)" -eq 0 ] || skip "needs root"
need crun
need /bin/busybox

# crun refuses a hybrid cgroup layout; in a mount namespace of its own,
# without the cgroup v2 mount and with no cgroup manager, it runs.
runtime() {
    unshare --mount sh -c '
        if mountpoint -q /sys/fs/cgroup/unified; then umount /sys/fs/cgroup/unified; fi
        exec crun --cgroup-manager=disabled "$@"' crun "$@"
}
ids=""
remove_containers() {
    for id in $ids; do runtime delete -f "$id" >/dev/null 2>&1; done
    cleanup
}
trap remove_containers EXIT

root=$scratch/bundle/rootfs
mkdir -p "$root"/{bin,usr/sbin,usr/bin,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/"
for tool in sh sleep cat grep; do ln -s busybox "$root/bin/$tool"; done
cp "$bin" "$root/usr/sbin/tavrun"
for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
cat >"$root/usr/bin/example-daemon" <<'SH'
#!/bin/sh
cd /tmp && echo run >>runs
case $1 in
stop)
    for s in USR1 ALRM PWR; do trap "echo $s >>signals" "$s"; done
    for i in 1 2 3; do (sh -c 'exit 0' &); done
    (trap 'sleep 1; echo done >helper; exit 0' TERM; while :; do sleep 0.1; done) &
    sleep 0.5
    cat /proc/[0-9]*/stat | grep -c ') Z ' >zombies ;;
trapped) trap 'exit 0' TERM ;;
restarted) [ "$(grep -c run runs)" -ge 2 ] || exit 3 ;;
forced) (trap '' TERM INT; while :; do sleep 0.1; done) & ;;
esac
: >up
while :; do sleep 0.1; done
SH
chmod +x "$root/usr/bin/example-daemon"
entrypoint=$(sed -n 's/^ENTRYPOINT \[\(.*\)\]$/\1/p' "$src/examples/container/Dockerfile")
check "the Dockerfile has an ENTRYPOINT" test -n "$entrypoint"

# start CASE: the container runs, the service in the case asked for. The
# bundle is the least a runtime needs: the process, the root, /proc, /dev
# and namespaces of its own.
start() {
    cat >"$scratch/bundle/run.json" <<JSON
{"ociVersion": "1.0.0",
 "process": {"terminal": false, "user": {"uid": 0, "gid": 0}, "cwd": "/",
             "env": ["PATH=/usr/sbin:/usr/bin:/bin"], "args": [$entrypoint, "$1"]},
 "root": {"path": "rootfs", "readonly": false},
 "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"},
            {"destination": "/dev", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid"]}],
 "linux": {"namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "ipc"}, {"type": "uts"}]}}
JSON
    rm -rf "${root:?}/tmp/"*
    ids="$ids tavrun-$$-$1"
    runtime run --config "$scratch/bundle/run.json" -b "$scratch/bundle" "tavrun-$$-$1" \
        >"$scratch/$1.out" 2>&1 &
    started_pids="$started_pids $!"
    container=$!
}
signal() { runtime kill "tavrun-$$-$1" "$2"; }
ended_with() {  # ended_with STATUS: the container has ended, with it
    wait_for 20 gone "$container" && wait "$container"
    test $? -eq "$1"
}
in_container() { test -e "$root/tmp/$1"; }

# The runtime itself must work here; elsewhere its own message says why not.
start probe
if ! wait_for 20 in_container up; then
    cat "$scratch/probe.out"
    [ "${CI:-}" = true ] || skip "crun cannot run a container here: $(head -n 1 "$scratch/probe.out")"
fi
signal probe TERM
check "a stop ends the container with 143" ended_with 143

start stop
check "the service runs" wait_for 20 in_container zombies
for sig in USR1 ALRM PWR; do signal stop "$sig"; done
check "USR1, ALRM and PWR reach the service" wait_for 10 grep -qx PWR "$root/tmp/signals"
check "in the order sent" test "$(tr '\n' ' ' <"$root/tmp/signals")" = "USR1 ALRM PWR "
check "orphans are reaped" test "$(cat "$root/tmp/zombies")" = 0
signal stop TERM
check "TERM gives 143" ended_with 143
check "a leftover finishes its work before the container ends" grep -qx "done" "$root/tmp/helper"

start trapped
check "the service runs" wait_for 20 in_container up
signal trapped TERM
check "a trapped TERM gives 0" ended_with 0

start restarted
check "-R restarts the service after it ends" wait_for 20 in_container up
signal restarted TERM
check "TERM then gives 143" ended_with 143

start forced
check "the service runs" wait_for 20 in_container up
signal forced TERM
check "a leftover deaf to TERM keeps the container" bash -c "sleep 1; kill -0 $container"
signal forced TERM
check "a second TERM forces the end, with 143" ended_with 143
finish
