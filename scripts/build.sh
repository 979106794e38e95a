#!/usr/bin/env bash
# Configures and builds into build/ (extra arguments go to cmake). setup.sh
# and test.sh both come here with one configuration, so test.sh after
# setup.sh builds nothing again. Warnings are errors only where asked for
# (TAVRUN_WERROR=ON, as in CI): a newer compiler's new warning must not
# stop a user.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DTAVRUN_WERROR="${TAVRUN_WERROR:-OFF}" "$@" >/dev/null
cmake --build build -j"$(nproc)"
