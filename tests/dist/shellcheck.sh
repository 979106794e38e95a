#!/bin/bash
# Every shell file of the project, clean under shellcheck.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1
need shellcheck
cd "$src" || exit 1
files=(setup.sh test.sh .ci/run scripts/*.sh tests/dist/*.sh examples/init.d/example completion/tavrun
    examples/runit/example/run examples/runit/example/log/run examples/s6/example/run
    examples/s6/example/finish examples/s6/example/log/run)
check "the list holds every shell file" test "${#files[@]}" -ge 21
for file in "${files[@]}"; do
    check "$file" shellcheck -x "$file"
done
finish
