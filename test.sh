#!/usr/bin/env bash
# The whole test suite, quickest first so a regression shows in seconds:
# unit, end-to-end, distribution (manual page, package, examples,
# completion, shellcheck), then the stress suite (TAVRUN_STRESS_SCALE
# shrinks it). Stops at the first suite that fails. Extra arguments go to
# every ctest run. The last line counts every test that ran.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
cd build
passed=0 failed=0 status=0
for label in unit e2e dist stress; do
  echo "== $label"
  how=(-j2)
  # One at a time, and with the counts the stress suite prints.
  [ "$label" = stress ] && how=(-j1 --verbose)
  # The suites that run the binary run in a pid namespace of their own.
  inside=()
  case $label in e2e | stress) inside=(../scripts/private_pids.sh) ;; esac
  "${inside[@]}" ctest --output-on-failure -L "^$label\$" "${how[@]}" "$@" | tee "ctest-$label.log" || status=1
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "ctest-$label.log" || true)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + ${total:-0} - ${bad:-0}))
  failed=$((failed + ${bad:-0}))
  [ "$status" -eq 0 ] || break
done
echo "tavrun: $passed passed, $failed failed"
exit "$status"
