#!/bin/bash
# The manual page: lints clean, renders, and names every option of the usage text.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 bin=$2
page=$src/usr.sbin/tavrun/tavrun.8

check "mandoc -Tlint reports no warning" bash -c "mandoc -Tlint -W warning '$page' >'$scratch/lint' 2>&1"
cat "$scratch/lint"
MANWIDTH=80 man -l "$page" >"$scratch/page" 2>/dev/null
check "man -l renders the page" grep -q "run a command as a background service" "$scratch/page"

"$bin" 2>"$scratch/usage"
letters=$(grep -o '\-[A-Za-z]\+' "$scratch/usage" | tr -d '-' | fold -w1 | sort -u)
check "the usage text has all 21 option letters" test "$(echo "$letters" | wc -l)" -eq 21
for letter in $letters; do
    check "option -$letter is described" grep -qE "^ +-$letter( |$)" "$scratch/page"
done
for section in NAME SYNOPSIS DESCRIPTION OPTIONS SIGNALS FILES "EXIT STATUS" EXAMPLES CAVEATS; do
    check "section $section" grep -q "^$section" "$scratch/page"
done
finish
