#!/usr/bin/env bash
# Starts Movra for development on this machine: the project's own control server on loopback
# (TLS, with a throw-away CA that the program is told to trust) with a development account and a
# relay beside it, then the program's window against it. A build made for a real control server
# needs none of this.
#
#   scripts/start.sh [--profile NAME] [--reset]
#
# The control server runs on the endpoint the build dials (MOVRA_CONTROL_ENDPOINT in the build's
# CMake cache; a default build's is on loopback) and stays up for later starts, which find it there.
# Its relay, through which two instances' sessions are carried, listens on the next port (the one
# before when the control port is the last). The server keeps its CA, its keys, its accounts and
# the devices with their ShareIDs in its state folder, so that a restart of it strands nobody: the
# running programs reconnect by themselves, still signed in. --reset stops it and starts it with a
# fresh state (a new CA, ShareIDs and account). --profile keeps a second instance's user data (its
# device identity, state file and single-instance folder) apart under
# ~/.local/state/movra-dev/profiles/NAME, so that it can connect to the first one's share; the
# session's runtime folder (XDG_RUNTIME_DIR: its bus, its display) stays the same. The
# program's binary is MOVRA_BIN (default: the installed /usr/local/bin/movra, else the build's).
# A user just added to the movra group (which takes effect at the next login) gets the program
# started through sg movra, so its network helper and machine folders work in this session too.
# Without a graphical display it says so and exits with 1.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build}
state=${MOVRA_DEV_STATE:-${XDG_STATE_HOME:-$HOME/.local/state}/movra-dev}
profile=""
reset=""

while [ $# -gt 0 ]; do
  case "$1" in
    --profile)
      [ $# -ge 2 ] || { echo "start.sh: --profile needs a name" >&2; exit 2; }
      profile=$2
      shift 2
      ;;
    --reset)
      reset=1
      shift
      ;;
    *)
      echo "usage: scripts/start.sh [--profile NAME] [--reset]" >&2
      exit 2
      ;;
  esac
done
case "$profile" in
  *[!A-Za-z0-9_-]*) echo "start.sh: a profile name is letters, digits, - and _" >&2; exit 2 ;;
esac

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Movra needs a graphical display, and there is none here (DISPLAY and WAYLAND_DISPLAY" >&2
  echo "are not set). Run this from a desktop session, or with ssh -X." >&2
  exit 1
fi

bin=${MOVRA_BIN:-}
if [ -z "$bin" ]; then
  if [ -x /usr/local/bin/movra ]; then bin=/usr/local/bin/movra; else bin=$dir/movra; fi
fi
server=$dir/tests/support/controlserver/movra-test-control
for f in "$bin" "$server"; do
  [ -x "$f" ] || { echo "start.sh: $f is missing: run ./scripts/build.sh first" >&2; exit 1; }
done

control=$(sed -n 's/^MOVRA_CONTROL_ENDPOINT:STRING=//p' "$dir/CMakeCache.txt")
case "$control" in
  127.*:[0-9]*) ;;
  *)
    echo "start.sh: this build dials the control server $control, not one on loopback: run" >&2
    echo "$bin by itself" >&2
    exit 1
    ;;
esac

mkdir -p "$state"
chmod 700 "$state"
port=${control##*:}
relay_port=$((port + 1))
[ "$relay_port" -le 65535 ] || relay_port=$((port - 1))
relay=${control%:*}:$relay_port
serverdir=$state/control
mkdir -p "$serverdir"
chmod 700 "$serverdir"

# The control server: started once, found again by its process file and its answer on the port.
server_up() {
  [ -f "$serverdir/pid" ] && kill -0 "$(cat "$serverdir/pid")" 2>/dev/null &&
    [ -f "$serverdir/ca.pem" ] && (exec 3<>"/dev/tcp/${control%:*}/$port") 2>/dev/null &&
    (exec 3<>"/dev/tcp/${control%:*}/$relay_port") 2>/dev/null
}
stop_server() {
  if [ -f "$serverdir/pid" ] && kill "$(cat "$serverdir/pid")" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$(cat "$serverdir/pid")" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$serverdir/pid" "$serverdir/out"
}
reset_args=()
if [ -n "$reset" ]; then
  stop_server
  reset_args=(--reset)
fi
if ! server_up; then
  # One of ours that is alive but not whole (say, started without a relay) makes way.
  stop_server
  # Detached from this shell in a session of its own, and a child of nobody's program: the
  # subshell ends at once, so the server is not left to the program this script becomes. It
  # serves later starts and second instances too.
  (
    setsid "$server" --listen "$control" --state "$serverdir" --dev-user dev@movra.test \
      --relay "$relay" "${reset_args[@]}" \
      >"$serverdir/out" 2>"$serverdir/err" </dev/null &
    echo $! >"$serverdir/pid"
  )
  for _ in $(seq 100); do
    grep -qx ready "$serverdir/out" 2>/dev/null && break
    kill -0 "$(cat "$serverdir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qx ready "$serverdir/out" 2>/dev/null; then
    echo "start.sh: the control server did not start on $control:" >&2
    cat "$serverdir/err" >&2
    exit 1
  fi
fi
user=$(sed -n 's/^user=//p' "$serverdir/out")
password=$(sed -n 's/^password=//p' "$serverdir/out")
echo "Control server: $control (pid $(cat "$serverdir/pid"); stop it with: kill $(cat "$serverdir/pid"))"
echo "Relay: $relay"
echo "Development account: $user, password $password"

env_args=(MOVRA_CA_FILE="$serverdir/ca.pem")
if [ -n "$profile" ]; then
  data=$state/profiles/$profile
  mkdir -p "$data/config" "$data/run"
  chmod 700 "$data" "$data/run"
  env_args+=(XDG_CONFIG_HOME="$data/config" MOVRA_INSTANCE_DIR="$data/run"
             MOVRA_CONFIG_FILE="$data/config/workspace.yaml"
             MOVRA_IDENTITY_PATH="$data/config/device-identity.json")
  echo "Profile $profile: user data in $data"
fi
run=(env "${env_args[@]}" "$bin")
# The group's rights: in this session's groups, or only in the group database (joined since the
# login), or not at all. MOVRA_GROUP is for the script's test.
group=${MOVRA_GROUP:-movra}
in_groups() { tr ' ' '\n' | grep -qx "$group"; }
if [ "$(id -u)" != 0 ] && getent group "$group" >/dev/null && ! id -nG | in_groups; then
  me=$(id -un)
  if id -nG "$me" | in_groups; then
    exec sg "$group" -c "$(printf '%q ' "${run[@]}")"
  fi
  echo "start.sh: $me is not in the $group group, which sharing and connecting networks need:" >&2
  echo "  sudo usermod -aG $group $me" >&2
fi
exec "${run[@]}"
