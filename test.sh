#!/usr/bin/env bash
# The whole test suite: builds if needed, then runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
cd build
ctest --output-on-failure -j2 "$@"
