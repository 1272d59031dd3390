#!/usr/bin/env bash
# Puts the simulated vendor PassThru interface on this machine, to try J2534 sharing without a
# vehicle interface: the build's simulator library goes to /usr/local/lib/movra-simulator and its
# vendor entry ("Movra Simulator") into the machine registry, through the program's
# own registry code, as a vendor's installer would. The sharing instance then lists it among its
# J2534 devices. --remove takes both away again. Needs root; runs itself through sudo when it is
# not.
#
#   scripts/simulator.sh [--remove]
#
# MOVRA_MACHINE_DIR and MOVRA_RUN_DIR (default /var/lib/movra and /run/movra) and
# MOVRA_SIMULATOR_DIR (default /usr/local/lib/movra-simulator) move it elsewhere, for tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
action=install
case "${1:-}" in
  "") ;;
  --remove) action=remove ;;
  *)
    echo "usage: scripts/simulator.sh [--remove]" >&2
    exit 2
    ;;
esac
[ $# -le 1 ] || { echo "usage: scripts/simulator.sh [--remove]" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then
  exec sudo BUILD_DIR="$dir" "$0" "$@"
fi
machine=${MOVRA_MACHINE_DIR:-/var/lib/movra}
run=${MOVRA_RUN_DIR:-/run/movra}
libdir=${MOVRA_SIMULATOR_DIR:-/usr/local/lib/movra-simulator}
tool=$dir/tests/support/passthru_sim/movra-dev-simulator
library=$dir/tests/support/passthru_sim/passthru_sim.so
for f in "$tool" "$library"; do
  [ -e "$f" ] || { echo "simulator.sh: $f is missing: run ./scripts/build.sh first" >&2; exit 1; }
done
roots=(--machine "$machine/registry" --volatile "$run/registry" --lib-dir "$libdir")
if [ "$action" = install ]; then
  "$tool" install "$(realpath "$library")" "${roots[@]}"
else
  "$tool" remove "${roots[@]}"
fi
