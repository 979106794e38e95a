#!/bin/bash
# cpack -G DEB: contents, metadata, and the binary unpacked into a throwaway root.
. "$(dirname "$0")/lib.sh"
build=$1
command -v dpkg-deb >/dev/null || skip "dpkg-deb not installed"
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >"$scratch/log" 2>&1)
check "cpack builds the package" test $? -eq 0
deb=$(ls "$scratch"/pkg/tavrun_*.deb 2>/dev/null | head -n 1)
check "one .deb" test -n "$deb"
dpkg-deb -c "$deb" >"$scratch/contents"
for path in ./usr/sbin/tavrun ./usr/share/man/man8/tavrun.8.gz ./usr/share/bash-completion/completions/tavrun; do
    check "package holds $path" grep -q " $path\$" "$scratch/contents"
done
dpkg-deb -I "$deb" >"$scratch/info"
check "section admin" grep -q '^ Section: admin$' "$scratch/info"
check "depends on libc6, found by dpkg-shlibdeps" grep -qE '^ Depends: (.*, )?libc6 \(>= [0-9.]+\)(,|$)' "$scratch/info"
check "has a description" grep -q '^ Description: run a command as a background service$' "$scratch/info"
dpkg -x "$deb" "$scratch/root"
"$scratch/root/usr/sbin/tavrun" 2>"$scratch/usage"
check "unpacked binary prints its usage with status 1" test $? -eq 1
check "usage starts as it should" grep -q '^usage: tavrun \[-cfHrS\]' "$scratch/usage"
finish
