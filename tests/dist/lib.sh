# shellcheck shell=bash
# Shared by the distribution tests: checks that count, a scratch directory,
# bounded waits, and an end that kills what a test started, by pid.
set -u
# shellcheck source=scripts/signal_started.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/signal_started.sh"
failures=0
checks=0
started_pids=""
scratch=$(mktemp -d /tmp/tavrun-dist.XXXXXX)
cleanup() {
    for pid in $started_pids; do signal_started KILL "$pid" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT

check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    checks=$((checks + 1))
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
skip() { echo "skipped: $*"; exit 77; }
# need COMMAND_OR_FILE: without it the test skips, but in CI, where
# scripts/deps.sh has installed everything, a missing one is a failure.
need() {
    command -v "$1" >/dev/null 2>&1 || [ -e "$1" ] && return 0
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $1 is missing; scripts/deps.sh should have installed it" >&2
        exit 1
    fi
    skip "$1 is missing"
}
finish() {
    echo "$((checks - failures)) passed, $failures failed"
    [ "$failures" -eq 0 ]
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every 20 ms
    local tries=$(($1 * 50)); shift
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.02
    done
}
