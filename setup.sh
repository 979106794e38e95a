#!/usr/bin/env bash
# One step from a fresh clone: dependencies, build, and a short demo.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh
scripts/demo.sh
