#!/usr/bin/env bash
# Installs the build in build/ (or BUILD_DIR) with cmake --install: the program under /usr/local
# (or PREFIX) without any capability, beside it the network helper that alone holds the two
# network capabilities (root:movra 0750), its desktop entry and icons, the movra group and the
# machine folders. Needs root; runs itself through sudo when it is not.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
prefix=${PREFIX:-/usr/local}
if [ "$(id -u)" != 0 ]; then
  exec sudo BUILD_DIR="$dir" PREFIX="$prefix" "$0" "$@"
fi
cmake --install "$dir" --prefix "$prefix"
# The user who asked for the installation may run Movra.
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  if id -nG "$SUDO_USER" | tr ' ' '\n' | grep -qx movra; then
    echo "$SUDO_USER is in the movra group."
  else
    usermod -aG movra "$SUDO_USER"
    echo "Added $SUDO_USER to the movra group. It takes effect at the next login; until then"
    echo "start Movra in this session with: sg movra -c $prefix/bin/movra (scripts/start.sh does)."
  fi
fi
