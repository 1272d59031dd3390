#!/usr/bin/env bash
# scripts/start.sh as a newcomer meets it: without a display it says so and fails; with one it
# starts the control server on the build's endpoint with a development account and a relay on the
# next port (which answers the relay probe) and hands the program the CA to trust; a second start,
# with a profile of its own, finds the same server and keeps its user data apart; the server runs
# in a session of its own, a child of no program, keeps its CA across a restart and makes a new
# one on --reset. The program is a stand-in that reports what it was given, and everything runs
# in a network namespace of its own (the endpoint is fixed by the build).
#
#   check_start.sh BUILD_DIR   (exit 77: cannot make a network namespace)
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
start=$here/../../scripts/start.sh

if [ -z "${MOVRA_START_IN_NS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
    echo "SKIPPED: needs root for a network namespace of its own"
    exit 77
  fi
  exec unshare --net env MOVRA_START_IN_NS=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/start-script-XXXXXX)
group=mvs$$
user=mvsu$$
cleanup() {
  for f in "$work/state/control/pid" "$work/ustate/control/pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  # userdel refuses a user whose processes (the control server just ended) are still going away.
  pkill -KILL -u "$user" 2>/dev/null || true
  for _ in $(seq 50); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
  userdel "$user" 2>/dev/null || true
  groupdel "$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stand-in program: what a real start would give movra.
cat >"$work/movra" <<'STUB'
#!/usr/bin/env bash
echo "args=$*"
echo "ca=$MOVRA_CA_FILE"
echo "config=${MOVRA_CONFIG_FILE:-}"
echo "identity=${MOVRA_IDENTITY_PATH:-}"
echo "runtime=${XDG_RUNTIME_DIR:-}"
echo "children=$(cat /proc/$$/task/$$/children)"
echo "instance=${MOVRA_INSTANCE_DIR:-}"
echo "groups=$(id -nG)"
STUB
chmod +x "$work/movra"

fail() {
  echo "FAIL: $*"
  exit 1
}
field() { sed -n "s/^$1=//p" "$2"; }
# The relay's probe: one byte 1 over TLS, answered with 1.
probe() {
  printf '\001' | timeout 5 openssl s_client -quiet -connect "$1" 2>/dev/null | od -An -tx1 |
    tr -d ' \n'
}
run() {
  env -u DISPLAY -u WAYLAND_DISPLAY BUILD_DIR="$build" MOVRA_BIN="$work/movra" \
    MOVRA_DEV_STATE="$work/state" "$@"
}

# Without a display: a plain sentence and exit 1, and nothing started.
set +e
run "$start" >"$work/out" 2>&1
code=$?
set -e
[ "$code" = 1 ] || fail "without a display: exit $code"
grep -q "needs a graphical display" "$work/out" || fail "without a display: $(cat "$work/out")"
[ ! -e "$work/state/control/pid" ] || fail "a control server started without a display"

# A bad profile name is refused before anything starts.
set +e
run DISPLAY=:0 "$start" --profile "../x" >"$work/out" 2>&1
code=$?
set -e
[ "$code" = 2 ] || fail "profile ../x: exit $code"

# The first start.
run DISPLAY=:0 "$start" >"$work/first" 2>&1 || fail "first start: $(cat "$work/first")"
endpoint=$(sed -n 's/^MOVRA_CONTROL_ENDPOINT:STRING=//p' "$build/CMakeCache.txt")
grep -q "^Control server: $endpoint " "$work/first" || fail "no server on $endpoint: $(cat "$work/first")"
password=$(sed -n 's/^Development account: dev@movra.test, password //p' "$work/first")
[ "${#password}" = 16 ] || fail "no development password: $(cat "$work/first")"
ca=$(field ca "$work/first")
grep -q "BEGIN CERTIFICATE" "$ca" || fail "the program was given no CA ($ca)"
(exec 3<>"/dev/tcp/${endpoint%:*}/${endpoint##*:}") 2>/dev/null || fail "nothing listens on $endpoint"
[ -z "$(field config "$work/first")" ] || fail "the first start has a profile"
relay=${endpoint%:*}:$((${endpoint##*:} + 1))
grep -qx "Relay: $relay" "$work/first" || fail "no relay on $relay: $(cat "$work/first")"
[ "$(probe "$relay")" = 01 ] || fail "the relay on $relay does not answer its probe"
# The server is in a session of its own and no child of the program the script became.
pid=$(cat "$work/state/control/pid")
[ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "the server shares a session"
case " $(field children "$work/first") " in
  *" $pid "*) fail "the server is a child of the program" ;;
esac
cp "$ca" "$work/ca-first.pem"

# The second start, with a profile: the same server and account, user data of its own.
pid=$(cat "$work/state/control/pid")
run DISPLAY=:0 XDG_RUNTIME_DIR="$work/xdg-run" "$start" --profile second >"$work/second" 2>&1 || fail "second start: $(cat "$work/second")"
[ "$(cat "$work/state/control/pid")" = "$pid" ] || fail "the second start started another server"
grep -q "password $password\$" "$work/second" || fail "another account: $(cat "$work/second")"
profile=$work/state/profiles/second
[ "$(field config "$work/second")" = "$profile/config/workspace.yaml" ] || fail "config: $(cat "$work/second")"
[ "$(field identity "$work/second")" = "$profile/config/device-identity.json" ] ||
  fail "identity: $(cat "$work/second")"
# The session's runtime folder (its bus, its display) stays; only the single-instance folder moves.
[ "$(field runtime "$work/second")" = "$work/xdg-run" ] || fail "runtime folder: $(cat "$work/second")"
instance=$(field instance "$work/second")
[ "$instance" = "$profile/run" ] || fail "single-instance folder: $instance"
[ "$(stat -c %a "$instance")" = 700 ] || fail "single-instance folder mode $(stat -c %a "$instance")"

# A server that died is started again on the next start, with the CA and state it kept.
kill "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
run DISPLAY=:0 "$start" >"$work/third" 2>&1 || fail "start after the server died: $(cat "$work/third")"
[ "$(cat "$work/state/control/pid")" != "$pid" ] || fail "the dead server was not replaced"
[ "$(probe "$relay")" = 01 ] || fail "the replaced server has no relay"
cmp -s "$ca" "$work/ca-first.pem" || fail "the restarted server has another CA"
[ "$(stat -c %a "$work/state/control/state.json")" = 600 ] || fail "the kept state is not 0600"

# --reset: a fresh server with a new CA, in place of the running one.
pid=$(cat "$work/state/control/pid")
run DISPLAY=:0 "$start" --reset >"$work/fourth" 2>&1 || fail "start --reset: $(cat "$work/fourth")"
[ "$(cat "$work/state/control/pid")" != "$pid" ] || fail "--reset kept the running server"
kill -0 "$pid" 2>/dev/null && fail "--reset left the old server running"
! cmp -s "$ca" "$work/ca-first.pem" || fail "--reset kept the CA"

# A user just added to the group (in the group database, not yet in the session) gets the
# program started with the group through sg; one outside it is told the command that adds them.
kill "$(cat "$work/state/control/pid")"
for _ in $(seq 50); do kill -0 "$(cat "$work/state/control/pid")" 2>/dev/null || break; sleep 0.1; done
groupadd "$group"
useradd -M -N -G "$group" "$user"
chmod 755 "$work"
chmod 755 "$work/movra"
as_user() {
  setpriv --reuid "$user" --regid nogroup --clear-groups \
    env -u DISPLAY -u WAYLAND_DISPLAY BUILD_DIR="$build" MOVRA_BIN="$work/movra" \
    MOVRA_DEV_STATE="$work/ustate" HOME="$work/uhome" MOVRA_GROUP="$1" DISPLAY=:0 "$start"
}
mkdir -m 0700 "$work/ustate" "$work/uhome"
chown "$user" "$work/ustate" "$work/uhome"
as_user "$group" >"$work/member" 2>&1 || fail "start as a new member: $(cat "$work/member")"
field groups "$work/member" | tr ' ' '\n' | grep -qx "$group" ||
  fail "the program did not get the group: $(cat "$work/member")"
other=mvso$$
groupadd "$other"
as_user "$other" >"$work/other" 2>&1 || { groupdel "$other"; fail "start outside the group: $(cat "$work/other")"; }
groupdel "$other"
grep -q "sudo usermod -aG $other $user" "$work/other" || fail "no way into the group: $(cat "$work/other")"
field groups "$work/other" | tr ' ' '\n' | grep -qx "$other" && fail "a non-member got the group"
echo "start script: ok"
