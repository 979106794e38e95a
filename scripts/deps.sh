#!/usr/bin/env bash
# Installs the Debian packages tavrun needs to build, test and package,
# when run as root; otherwise names the missing ones and fails. Enough on a
# minimal Debian 12 (debootstrap minbase or the container image).
set -euo pipefail

packages=(g++ cmake make libgtest-dev
  mandoc man-db                       # the manual page test
  dpkg-dev debhelper lintian devscripts file  # the package: build, lint, hardening-check
  logrotate systemd sysvinit-utils    # the service examples' tests
  runit s6                            # the runit and s6 examples, under their own supervisors
  crun busybox-static                 # the container example, under a real OCI runtime
  bash-completion bsdutils            # the completion test (bsdutils: script)
  shellcheck)
# The sanitizer, fuzzing and memcheck steps: scripts/deps.sh --ci
if [ "${1:-}" = --ci ]; then
  packages+=(clang-14 libclang-rt-14-dev valgrind)
fi
# The benchmark and its peers: scripts/deps.sh --bench
if [ "${1:-}" = --bench ]; then
  packages+=(python3 strace daemontools supervisor)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
