#!/bin/bash
# cmake --install into a DESTDIR: binary in sbin, compressed page, completion.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 build=$2
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /opt/tavrun >"$scratch/log" 2>&1
check "cmake --install succeeds" test $? -eq 0
bin=$root/opt/tavrun/sbin/tavrun
check "binary installed in PREFIX/sbin" test -x "$bin"
check "manual page installed compressed" bash -c "gzip -dc '$root/opt/tavrun/share/man/man8/tavrun.8.gz' | cmp -s - '$src/usr.sbin/tavrun/tavrun.8'"
check "bash completion installed" test -f "$root/opt/tavrun/share/bash-completion/completions/tavrun"

"$bin" >"$scratch/out" 2>"$scratch/err"
check "installed binary prints its usage with status 1" test $? -eq 1 -a "$(wc -c <"$scratch/err")" -eq 268
"$bin" -f sh -c "echo \$\$ > '$scratch/ran'"
check "installed binary runs a command detached" wait_for 10 test -s "$scratch/ran"
finish
