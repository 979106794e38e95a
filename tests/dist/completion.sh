#!/bin/bash
# Drives the bash completion the way bash does, with COMP_WORDS set by hand.
. "$(dirname "$0")/lib.sh"
src=$1
. "$src/completion/tavrun"

complete_line() {  # complete_line WORD...: completes the last word
    COMP_WORDS=(tavrun "$@")
    COMP_CWORD=$(($# ))
    COMPREPLY=()
    _tavrun
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
check "registered for tavrun" bash -c ". '$src/completion/tavrun'; complete -p tavrun | grep -q _tavrun"
check "options" test "$(complete_line -)" = "-- -H -P -R -S -T -c -f -l -m -o -p -r -s -t -u "
check "facility keywords after -l" test "$(complete_line -l loc)" = "local0 local1 local2 local3 local4 local5 local6 local7 "
check "priority keywords after -s" test "$(complete_line -s w)" = "warn warning "
check "keywords after a grouped -fs" test "$(complete_line -fs no)" = "none notice "
check "masks after -m" test "$(complete_line -m '')" = "0 1 2 3 "
check "users after -u" bash -c "[[ '$(complete_line -u roo)' == *'root '* ]]"
touch "$scratch/app.log" "$scratch/app.pid"
check "files after -o" test "$(complete_line -o "$scratch/app.l")" = "$scratch/app.log "
check "files after -P" test "$(complete_line -r -P "$scratch/app.p")" = "$scratch/app.pid "
check "nothing after -t" test "$(complete_line -t '')" = " "
check "commands in the command position" bash -c "[[ '$(complete_line -r -p x.pid sle)' == *'sleep '* ]]"
check "attached argument does not take the next word" bash -c "[[ '$(complete_line -px.pid sle)' == *'sleep '* ]]"
check "the command's arguments are not options" bash -c "[[ '$(complete_line -r sleep "$scratch/app.l")' == '$scratch/app.log ' ]]"
check "after -- a dash word is a command" bash -c "[[ '$(complete_line -- -)' != *'-c '* ]]"
finish
