#!/usr/bin/env bash
# The whole test suite: builds if needed, runs the stress suite (ctest -L
# stress; TAVRUN_STRESS_SCALE shrinks it), then the unit and end-to-end
# tests. Extra arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
cd build
ctest --output-on-failure --verbose -L stress "$@"
ctest --output-on-failure -j2 -LE stress "$@"
