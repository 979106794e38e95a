# shellcheck shell=bash
# The one way the project's scripts signal a process: signal_started SIG PID.
# PID must be above 1 and one this script started: its own child, a process
# running the tavrun binary in $TAVRUN_BIN or a child of one, or a process
# working in the script's own scratch directory $TAVRUN_DIR. A pid read
# from a file that is empty or stale is refused, never passed to kill,
# where -1 would reach every process on the machine.
signal_started() {
    local sig=$1 pid=$2 ppid
    case $pid in '' | *[!0-9]*) echo "refusing to signal '$pid': not a pid" >&2; return 1 ;; esac
    ppid=$(awk '/^PPid:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    if [ "$pid" -le 1 ] || [ -z "$ppid" ]; then
        echo "refusing to signal $pid: no such process" >&2
        return 1
    fi
    if [ "$ppid" != "$$" ] && ! is_tavrun "$pid" && ! is_tavrun "$ppid" &&
        [ "$(readlink "/proc/$pid/cwd")" != "${TAVRUN_DIR:-/nonexistent}" ]; then
        echo "refusing to signal $pid: not started by this script" >&2
        return 1
    fi
    kill -s "$sig" "$pid"
}
is_tavrun() { [ -n "${TAVRUN_BIN:-}" ] && [ "$(readlink "/proc/$1/exe")" = "$(readlink -f "$TAVRUN_BIN")" ]; }
# Alive, zombies included; an empty or malformed pid is not.
alive() { case $1 in '' | *[!0-9]*) return 1 ;; esac; [ -d "/proc/$1" ]; }
gone() { ! alive "$1"; }
