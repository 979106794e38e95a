#!/bin/bash
# Drives the bash completion the way bash does, with bash-completion loaded:
# COMP_WORDS set by hand, and once in a real interactive bash on a pty.
# shellcheck source=tests/dist/lib.sh
. "$(dirname "$0")/lib.sh"
src=$1
need /usr/share/bash-completion/bash_completion
need script
. /usr/share/bash-completion/bash_completion
. "$src/completion/tavrun"

complete_line() {  # complete_line WORD...: completes the last word
    COMP_WORDS=(tavrun "$@")
    COMP_CWORD=$#
    COMP_LINE="tavrun $*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _tavrun
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}
check "registered for tavrun" bash -c ". '$src/completion/tavrun'; complete -p tavrun | grep -q _tavrun"
check "options" test "$(complete_line -)" = "-- --help --version -B -F -H -P -R -S -T -c -d -e -f -h -k -l -m -n -o -p -r -s -t -u "
check "facility keywords after -l" test "$(complete_line -l loc)" = "local0 local1 local2 local3 local4 local5 local6 local7 "
check "priority keywords after -s" test "$(complete_line -s w)" = "warn warning "
check "keywords after a grouped -fs" test "$(complete_line -fs no)" = "none notice "
check "masks after -m" test "$(complete_line -m '')" = "0 1 2 3 "
check "users after -u" bash -c "[[ '$(complete_line -u roo)' == *'root '* ]]"
touch "$scratch/app.log" "$scratch/app.pid"
check "files after -o" test "$(complete_line -o "$scratch/app.l")" = "$scratch/app.log "
check "files after -P" test "$(complete_line -r -P "$scratch/app.p")" = "$scratch/app.pid "
check "nothing after -t or -k" test "$(complete_line -t '')$(complete_line -k '')" = "  "
check "commands in the command position" bash -c "[[ '$(complete_line -r -p x.pid sle)' == *'sleep '* ]]"
check "attached argument does not take the next word" bash -c "[[ '$(complete_line -px.pid sle)' == *'sleep '* ]]"
check "after -- a dash word is a command" bash -c "[[ '$(complete_line -- -)' != *'-c '* ]]"

# A name with a space is one word; a directory gets its slash, which bash
# adds on screen only, so that part types into an interactive bash.
touch "$scratch/my app.log"
mkdir "$scratch/logdir"
check "a file name with a space is one word" test "$(complete_line -o "$scratch/my")" = "$scratch/my app.log "
printf '%s\n' ". /usr/share/bash-completion/bash_completion" ". '$src/completion/tavrun'" \
    "cd '$scratch'" "PS1='ready> '" >"$scratch/rc"
mkfifo "$scratch/keys"
script -qfec "bash --noprofile --rcfile '$scratch/rc' -i" /dev/null <"$scratch/keys" >"$scratch/pty" 2>&1 &
started_pids=$!
exec 3>"$scratch/keys"
# Keys typed before readline runs would meet the terminal's own line editing.
wait_for 10 grep -q 'ready> ' "$scratch/pty"
printf 'tavrun -o logd\t' >&3
check "a directory completes with its slash" wait_for 10 grep -q 'tavrun -o logdir/' "$scratch/pty"
printf '\025exit\n' >&3
exec 3>&-
wait
finish
