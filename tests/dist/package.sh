#!/bin/bash
# The Debian package, built with Debian's own tools from a copy of the
# source in two different places: the same bytes both times, lintian-clean,
# hardened, and holding what a user needs.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1
for tool in dpkg-buildpackage dh lintian hardening-check; do need "$tool"; done

build_in() {  # build_in DIR: a copy of the source tree built there
    mkdir -p "$1"
    tar -C "$src" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
        --exclude=./debian/tavrun --exclude=./debian/.debhelper -cf - . | tar -C "$1" -xf -
    (cd "$1" && dpkg-buildpackage -us -uc -b) >"$1.log" 2>&1
}
build_in "$scratch/one/tavrun"
check "dpkg-buildpackage builds the package" test $? -eq 0
build_in "$scratch/two/elsewhere"
deb=$(find "$scratch/one" -maxdepth 1 -name "tavrun_*_amd64.deb" | head -n 1)
check "one .deb" test -n "$deb"
check "reproducible: the same bytes from another path" cmp -s "$deb" "$scratch/two/$(basename "$deb")"

lintian "$deb" >"$scratch/lintian" 2>&1
cat "$scratch/lintian"
check "lintian: no error and no warning" bash -c "! grep -qE '^[EW]: ' '$scratch/lintian'"

dpkg-deb -c "$deb" >"$scratch/contents"
for path in ./usr/sbin/tavrun ./usr/share/man/man8/tavrun.8.gz \
    ./usr/share/bash-completion/completions/tavrun ./usr/share/doc/tavrun/copyright \
    ./usr/share/doc/tavrun/changelog.gz ./usr/share/doc/tavrun/examples/init.d/example \
    ./usr/share/doc/tavrun/examples/systemd/example.service \
    ./usr/share/doc/tavrun/examples/logrotate.d/example \
    ./usr/share/doc/tavrun/examples/runit/example/log/run \
    ./usr/share/doc/tavrun/examples/s6/example/finish; do
    check "package holds $path" grep -q " $path\$" "$scratch/contents"
done
dpkg-deb -I "$deb" >"$scratch/info"
check "section admin" grep -q '^ Section: admin$' "$scratch/info"
check "depends on libc6" grep -qE '^ Depends: (.*, )?libc6 \(>= [0-9.]+\)(,|$)' "$scratch/info"
check "recommends bash-completion" grep -q '^ Recommends: bash-completion' "$scratch/info"

dpkg -x "$deb" "$scratch/root"
# Debian 12's start files carry no IBT/SHSTK note, so no program built
# there has one: control-flow protection is left out of the check.
hardening-check --nocfprotection "$scratch/root/usr/sbin/tavrun"
check "hardening-check passes" test $? -eq 0
"$scratch/root/usr/sbin/tavrun" 2>"$scratch/usage"
check "unpacked binary prints its usage with status 1" test $? -eq 1
check "usage starts as it should" grep -q '^usage: tavrun \[-cdefFHrS\]' "$scratch/usage"
finish
