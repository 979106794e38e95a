#!/bin/bash
# The systemd unit examples, checked offline by systemd-analyze verify.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
need systemd-analyze
notify=$src/examples/systemd/example.service
forking=$src/examples/systemd/example-forking.service
check "the recommended unit is Type=notify" grep -q '^Type=notify$' "$notify"
check "it runs tavrun in the foreground" grep -q '^ExecStart=/usr/sbin/tavrun -F ' "$notify"
check "a stop's SIGTERM is a success" grep -q '^SuccessExitStatus=143$' "$notify"
check "the alternative is Type=forking" grep -q '^Type=forking$' "$forking"
check "a detached supervisor's 1 is a success" grep -q '^SuccessExitStatus=1$' "$forking"
check "PIDFile is the supervisor pid file given to -P" bash -c \
    "pid=\$(sed -n 's/^PIDFile=//p' '$forking'); grep -q \"^ExecStart=/usr/sbin/tavrun .*-P \$pid \" '$forking'"
# verify needs the programs to exist: the built tavrun and a stand-in command.
for unit in "$notify" "$forking"; do
    name=$(basename "$unit")
    sed -e "s|/usr/sbin/tavrun|$bin|" -e "s|/usr/bin/example-daemon|/bin/sleep 1000|" "$unit" >"$scratch/$name"
    systemd-analyze verify "$scratch/$name" >"$scratch/verify" 2>&1
    status=$?
    grep -v -e 'Failed to .*bus' -e 'Cannot find unit' -e '^$' "$scratch/verify" | grep -i "$name" >"$scratch/complaints"
    cat "$scratch/verify"
    check "systemd-analyze verify accepts $name" test $status -eq 0 -a ! -s "$scratch/complaints"
done
finish
