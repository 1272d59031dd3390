#!/usr/bin/env bash
# The tray icons of two instances started as the README starts them (scripts/start.sh, then
# scripts/start.sh --profile second), run by an ordinary member of the network helper's group with
# the program installed as the installation lays it out: each instance's item reaches the
# status-notifier watcher of the session, on a session bus at an address that is not the runtime
# folder's default, and reads back as the program's, active; closing the second instance's window
# then hides it (the tray brings it back), where without a tray it would only be minimised.
# The user, the group, the bus, the watcher (sni_watcher) and the X server are the test's own;
# everything runs in a network namespace of its own (the build fixes the control endpoint).
#
#   check_tray.sh BUILD_DIR PROGRAM HELPER WATCHER X_CLOSE
#   (exit 77: not root, or a tool is missing)
set -euo pipefail
build=$(cd "$1" && pwd)
program=$2 helper=$3 watcher=$4 x_close=$5
here=$(cd "$(dirname "$0")" && pwd)
start=$(cd "$here/../.." && pwd)/scripts/start.sh
if [ -z "${MOVRA_TRAY_IN_NS:-}" ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
    echo "SKIPPED: making users and a network namespace needs root"
    exit 77
  fi
  for tool in setpriv setcap Xvfb useradd dbus-daemon; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
  done
  exec unshare --net env MOVRA_TRAY_IN_NS=1 "$0" "$@"
fi
ip link set lo up

. "$here/member.sh"
x_pid="" bus_pid="" wpid="" first="" second=""
cleanup() {
  for pid in $second $first; do kill "$pid" 2>/dev/null || true; done
  [ -f "$home/state/control/pid" ] && kill "$(cat "$home/state/control/pid")" 2>/dev/null
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$x_pid" ] && kill "$x_pid" 2>/dev/null
  member_cleanup
}
trap cleanup EXIT
fail=0
make_member t$$ "$program" "$helper"
install -m 0755 "$watcher" "$work/bin/sni_watcher"

start_member_bus "$home/session-bus-$$"
as_member DBUS_SESSION_BUS_ADDRESS="$bus" "$work/bin/sni_watcher" >"$work/items" 2>"$work/watcher.err" &
wpid=$!
for _ in $(seq 100); do grep -qx ready "$work/items" && break; sleep 0.1; done
grep -qx ready "$work/items" || { echo "FAILED: the watcher did not start: $(cat "$work/watcher.err")"; exit 1; }
start_x

# One instance as the README starts it; its pid is the program's (the script becomes it).
start_instance() {
  (
    exec setpriv --reuid "$user" --regid "$group" --init-groups --inh-caps=-all \
      env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/run" \
      DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" BUILD_DIR="$build" \
      MOVRA_BIN="$work/bin/movra" MOVRA_DEV_STATE="$home/state" MOVRA_GROUP="$group" \
      "$start" "$@" >"$work/start$#.out" 2>&1
  ) &
}
# The watcher's line for the item of process $1, within 60 s.
item_of() {
  for _ in $(seq 600); do
    if grep -q "^item pid=$1 " "$work/items"; then grep "^item pid=$1 " "$work/items"; return; fi
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
}

start_instance
first=$!
line=$(item_of "$first")
check '[ -n "$line" ]' "the first instance's item did not reach the watcher: $(cat "$work/items";
  tail -5 "$work/start0.out")"
start_instance --profile second
second=$!
line2=$(item_of "$second")
check '[ -n "$line2" ]' "the second instance's item did not reach the watcher: $(cat "$work/items";
  tail -5 "$work/start2.out")"
for l in "$line" "$line2"; do
  check '[[ "$l" == *" id=movra status=Active title=Movra|"* ]]' "an item reads back otherwise: $l"
done
# Two items of two connections, the second one's with its own profile.
check '[ "$(grep -c "^item " "$work/items")" = 2 ]' "items: $(cat "$work/items")"
check 'grep -q "Profile second" "$work/start2.out"' "the second start had no profile: $(cat "$work/start2.out")"
# The second window's close, as a window manager sends it: hidden, the instance still running.
closed=$(as_member DISPLAY="$display" "$x_close" "$second" 2>&1 || true)
check '[ "$closed" = hidden ]' "closing the second window left it $closed"
check 'kill -0 "$second"' "the second instance ended on its window's close"
echo "items:"; cat "$work/items"
exit $fail
