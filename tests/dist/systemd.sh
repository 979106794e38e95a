#!/bin/bash
# The systemd unit example, checked offline by systemd-analyze verify.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
need systemd-analyze
unit=$src/examples/systemd/example.service
check "Type=forking" grep -q '^Type=forking$' "$unit"
check "PIDFile is the supervisor pid file given to -P" bash -c \
    "pid=\$(sed -n 's/^PIDFile=//p' '$unit'); grep -q \"^ExecStart=/usr/sbin/tavrun .*-P \$pid \" '$unit'"
# verify needs the programs to exist: the built tavrun and a stand-in command.
sed -e "s|/usr/sbin/tavrun|$bin|" -e "s|/usr/bin/example-daemon|/bin/sleep 1000|" "$unit" >"$scratch/example.service"
systemd-analyze verify "$scratch/example.service" >"$scratch/verify" 2>&1
status=$?
grep -v -e 'Failed to .*bus' -e 'Cannot find unit' -e '^$' "$scratch/verify" | grep -i 'example.service' >"$scratch/complaints"
cat "$scratch/verify"
check "systemd-analyze verify accepts the unit" test $status -eq 0 -a ! -s "$scratch/complaints"
finish
