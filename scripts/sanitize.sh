#!/usr/bin/env bash
# The unit, end-to-end and (shortened) stress tests in an ASan+UBSan
# build; the distribution tests run once, in the plain build. Reports go to
# a log directory, so detached processes with -f still report; any report
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-asan -DTAVRUN_SANITIZE=ON -DTAVRUN_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
logs=$(mktemp -d /tmp/tavrun-sanitizer.XXXXXX)
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
export TAVRUN_STRESS_SCALE=${TAVRUN_STRESS_SCALE:-0.2}
status=0
(cd build-asan && ../scripts/private_pids.sh ctest --output-on-failure -j2 -LE '^dist$') || status=$?
if [ -n "$(ls -A "$logs")" ]; then
  echo "sanitizer reports:" >&2
  cat "$logs"/* >&2
  status=1
fi
rm -rf "$logs"
exit $status
