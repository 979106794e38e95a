#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, 60 by default) from the committed seed corpus. Fails on
# any crash; new inputs go to a scratch corpus, never into the repository.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DTAVRUN_FUZZ=ON -DTAVRUN_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"
work=$(mktemp -d /tmp/tavrun-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
for target in cmdline relay; do
  mkdir -p "$work/$target"
  max_len=512
  [ "$target" = relay ] && max_len=70000
  echo "fuzz_$target: ${seconds}s"
  (cd "$work" && "$OLDPWD/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" \
     -max_len="$max_len" -print_final_stats=1 "$work/$target" "$OLDPWD/fuzz/corpus/$target" \
     2>"$work/$target.log") || { tail -n 40 "$work/$target.log" >&2; exit 1; }
  grep -E 'stat::number_of_executed_units|Done' "$work/$target.log" | sed "s/^/fuzz_$target: /"
done
