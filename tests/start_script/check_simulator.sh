#!/usr/bin/env bash
# scripts/simulator.sh on temporary machine folders: the simulator's library lands in a folder
# only root may change, its vendor entry in the registry, and a diagnostic program that finds its
# device by name in that registry (the Python PassThru caller) reads the VIN through it; --remove
# takes both away, after which the caller finds nothing.
#
#   check_simulator.sh BUILD_DIR   (exit 77: not root)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
script=$here/../../scripts/simulator.sh
caller=$here/../support/passthru_caller/passthru_caller.py
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: installs as root"
  exit 77
fi
work=$(mktemp -d /tmp/simulator-script-XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
run() {
  env BUILD_DIR="$build" MOVRA_MACHINE_DIR="$work/movra" MOVRA_RUN_DIR="$work/run" \
    MOVRA_SIMULATOR_DIR="$work/lib/movra-simulator" "$script" "$@"
}
find_vin() {
  python3 "$caller" --registry "$work/movra/registry" --volatile "$work/run/registry" \
    --device "Movra Simulator"
}

run >"$work/out" 2>&1 || fail "install: $(cat "$work/out")"
lib=$work/lib/movra-simulator/passthru_sim.so
[ -f "$lib" ] || fail "no library at $lib: $(cat "$work/out")"
[ "$(stat -c %a "$lib")" = 755 ] || fail "library mode $(stat -c %a "$lib")"
[ "$(stat -c %a "$(dirname "$lib")")" = 755 ] || fail "folder mode"
cmp -s "$lib" "$build/tests/support/passthru_sim/passthru_sim.so" || fail "another library"
find_vin >"$work/caller" 2>&1 || fail "the caller did not get through: $(cat "$work/caller")"
grep -q '"step": "ok"' "$work/caller" || fail "no VIN: $(cat "$work/caller")"
grep -q "\"library\": \"$lib\"" "$work/caller" || fail "another library found: $(cat "$work/caller")"
# Installed twice, it is still one entry.
run >"$work/out" 2>&1 || fail "second install: $(cat "$work/out")"
find_vin >/dev/null 2>&1 || fail "the caller failed after a second install"

run --remove >"$work/out" 2>&1 || fail "remove: $(cat "$work/out")"
[ ! -e "$lib" ] || fail "the library stayed"
[ ! -e "$(dirname "$lib")" ] || fail "the library's folder stayed"
if find_vin >"$work/caller" 2>&1; then fail "the device is still found: $(cat "$work/caller")"; fi
# Removing what is not there is fine; a word it does not know is refused.
run --remove >"$work/out" 2>&1 || fail "second remove: $(cat "$work/out")"
set +e
run --bogus >/dev/null 2>&1
code=$?
set -e
[ "$code" = 2 ] || fail "--bogus: exit $code"
echo "simulator script: ok"
