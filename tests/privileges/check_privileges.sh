#!/usr/bin/env bash
# The program's rights as an ordinary member of the network helper's group has them, with the
# program and the helper laid out as the installation lays them out (the program 0755 root:root
# with no capability, the helper beside it root:<group> 0750 with the two):
#  - only the helper carries capabilities;
#  - a library of the user's own, loaded by the J2534 host mode, records CapEff 0;
#  - the same library through GTK_MODULES in the window, and in the window's web processes,
#    records CapEff 0, and every process of the user shows CapEff and CapPrm 0;
#  - the window runs without secure execution (which made GLib ignore the session bus address),
#    and is on a session bus whose address is not the runtime folder's default.
# The user and the group are the test's own; the desktop runs in a network namespace with no
# links and on an X server of the test's own.
#
#   check_privileges.sh PROGRAM HELPER PROBE_LIBRARY   (exit 77: not root, or a tool is missing)
set -euo pipefail
program=$1 helper=$2 probe=$3
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: making users and setting capabilities needs root"
  exit 77
fi
for tool in setpriv setcap getcap Xvfb useradd unshare dbus-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 77; }
done

here=$(cd "$(dirname "$0")" && pwd)
. "$here/member.sh"
xpid="" dpid="" bpid=""
cleanup() {
  [ -n "$dpid" ] && kill -KILL "$dpid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
  [ -n "$bpid" ] && kill "$bpid" 2>/dev/null
  member_cleanup
}
trap cleanup EXIT
fail=0

make_member $$ "$program" "$helper"
mkdir -m 0700 "$home/lib"
install -m 0755 "$probe" "$home/lib/probe.so"
chown -R "$user" "$home"
out=$home/lib/probe.out

check '[ "$(getcap -r "$work")" = "$work/bin/movra-nethelper cap_net_admin,cap_net_raw=ep" ]' \
  "capabilities on the helper alone: $(getcap -r "$work")"

# The J2534 host mode loads the user's library.
as_member timeout 20 "$work/bin/movra" --j2534-host -dll "$home/lib/probe.so" \
  </dev/null >/dev/null 2>"$work/host.err" || true
check 'grep -Eq "^comm= movra CapEff:\s+0+ CapPrm:\s+0+" "$out"' \
  "the host mode's library ran without capabilities: $(cat "$out" 2>/dev/null; cat "$work/host.err")"
rm -f "$out"

# The window with the library as a GTK module, on an X server of the test's own, and a session
# bus of the user's at an address that is not the runtime folder's default.
start_member_bus "$home/elsewhere-bus"
bpid=$bus_pid
start_x
xpid=$x_pid
unshare --net setpriv --reuid "$user" --regid "$group" --init-groups --inh-caps=-all \
  env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/run" \
  DISPLAY="$display" GTK_MODULES="$home/lib/probe.so" XDG_CONFIG_HOME="$home/config" \
  DBUS_SESSION_BUS_ADDRESS="$bus" \
  MOVRA_CONFIG_FILE="$home/workspace.yaml" "$work/bin/movra" >"$work/desktop.out" 2>&1 &
dpid=$!
disown "$dpid"
for _ in $(seq 300); do
  grep -q "^comm= WebKitWebProces" "$out" 2>/dev/null && break
  kill -0 "$dpid" 2>/dev/null || break
  sleep 0.1
done
check 'kill -0 "$dpid" 2>/dev/null' "the window ended: $(tail -20 "$work/desktop.out")"
check 'grep -Eq "^comm= movra CapEff:\s+0+ CapPrm:\s+0+" "$out"' \
  "the window's GTK module ran without capabilities: $(cat "$out" 2>/dev/null)"
check 'grep -Eq "^comm= WebKitWebProces CapEff:\s+0+ CapPrm:\s+0+" "$out"' \
  "a web process loaded the module without capabilities: $(cat "$out" 2>/dev/null; tail -5 "$work/desktop.out")"
procs=0
for pid in $(pgrep -u "$user"); do
  status=/proc/$pid/status
  [ -r "$status" ] || continue
  procs=$((procs + 1))
  check '! grep -Eq "^Cap(Eff|Prm):\s+0*[1-9a-f]" "$status"' \
    "process $pid ($(cat /proc/$pid/comm 2>/dev/null)) holds a capability: $(grep ^Cap "$status")"
done
check '[ "$procs" -ge 2 ]' "the window and its web processes were running ($procs processes)"
# The window found the session bus at its address (the tray's way to the desktop).
on_bus=0
for _ in $(seq 100); do
  for name in $(as_member dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.ListNames 2>/dev/null | grep -o '":[0-9.]*"' | tr -d '"'); do
    pid=$(as_member dbus-send --bus="$bus" --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID string:"$name" 2>/dev/null |
      awk '/uint32/ { print $2 }' || true)
    [ "$pid" = "$dpid" ] && on_bus=1
  done
  [ "$on_bus" = 1 ] && break
  kill -0 "$dpid" 2>/dev/null || break
  sleep 0.1
done
check '[ "$on_bus" = 1 ]' "the window is not on the session bus at $bus"
# Without file capabilities the window runs without secure execution (AT_SECURE, auxv type 23),
# so GLib honours DBUS_SESSION_BUS_ADDRESS and finds the session bus for the tray.
secure=$(od -An -v -t u8 -w16 "/proc/$dpid/auxv" | awk '$1 == 23 { print $2 }')
check '[ "$secure" = 0 ]' "the window runs without AT_SECURE (AT_SECURE=$secure)"
echo "recorded:"; cat "$out"
exit $fail
