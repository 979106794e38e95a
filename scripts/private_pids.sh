#!/usr/bin/env bash
# Runs a command in a pid namespace of its own where root may make one, so
# that a test that slips cannot signal the machine's processes and
# whatever a test leaves running ends with the command. Elsewhere it runs
# the command as it is.
if [ "$(id -u)" -eq 0 ] && unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --kill-child "$@"
fi
exec "$@"
