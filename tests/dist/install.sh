#!/bin/bash
# cmake --install into a DESTDIR: binary in sbin, compressed page,
# completion; then the README's uninstall command removes exactly that.
# The build tree's own install_manifest.txt, which a user may need to
# uninstall with, is never touched: an install of the one component
# writes a manifest of its own name.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 build=$2
root=$scratch/root
mkdir -p "$root/opt/tavrun/share/kept" && touch "$root/opt/tavrun/share/kept/file"
manifest() { stat -c %y:%s "$build/install_manifest.txt" 2>&1; }
before=$(manifest)
DESTDIR=$root cmake --install "$build" --prefix /opt/tavrun --component Unspecified >"$scratch/log" 2>&1
check "cmake --install succeeds" test $? -eq 0
bin=$root/opt/tavrun/sbin/tavrun
check "binary installed in PREFIX/sbin" test -x "$bin"
check "manual page installed compressed" bash -c "gzip -dc '$root/opt/tavrun/share/man/man8/tavrun.8.gz' | cmp -s - '$src/usr.sbin/tavrun/tavrun.8'"
check "bash completion installed" test -f "$root/opt/tavrun/share/bash-completion/completions/tavrun"

"$bin" >"$scratch/out" 2>"$scratch/err"
check "installed binary prints its usage with status 1" test $? -eq 1 -a "$(wc -c <"$scratch/err")" -eq 346
"$bin" -f sh -c "echo \$\$ > '$scratch/ran'"
check "installed binary runs a command detached" wait_for 10 test -s "$scratch/ran"

check "the build tree's install_manifest.txt is untouched" test "$(manifest)" = "$before"
# shellcheck disable=SC2016 # the README's words, $DESTDIR and all
uninstall=$(grep -o 'sed "s|^|$DESTDIR|" build/install_manifest.txt | .*' "$src/README.md")
check "the README has an uninstall command" test -n "$uninstall"
(cd "$build/.." && DESTDIR=$root bash -c "${uninstall/install_manifest.txt/install_manifest_Unspecified.txt}")
check "uninstalling removes every file installed" test -z "$(find "$root" -type f ! -path '*/kept/*')"
check "and nothing else" test -f "$root/opt/tavrun/share/kept/file"
finish
