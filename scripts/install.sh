#!/usr/bin/env bash
# Installs the build in build/ (or BUILD_DIR) with cmake --install: the program under /usr/local
# (or PREFIX) with its capabilities, its desktop entry and icons, the movra group and the machine
# folders. Needs root; runs itself through sudo when it is not.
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
  usermod -aG movra "$SUDO_USER"
  echo "Added $SUDO_USER to the movra group (takes effect at the next login)."
fi
