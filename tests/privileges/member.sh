# Sourced by the privilege tests: an ordinary member of a group of the test's own, with the
# program and the network helper laid out in $work/bin as the installation lays them out (the
# program 0755 root:root with no capability, the helper beside it root:<group> 0750 with the two),
# and a home of the member's in $home. Sets group, user, work, home; member_cleanup removes them
# (and ends the member's processes).
#
#   make_member TAG PROGRAM HELPER
make_member() {
  local tag=$1 program=$2 helper=$3
  group=mvp$tag
  user=mvpu$tag
  work=$(mktemp -d /tmp/movra-privileges-XXXXXX)
  groupadd "$group"
  useradd -M -N -G "$group" "$user"
  chmod 0755 "$work"
  mkdir -m 0755 "$work/bin"
  install -o root -g root -m 0755 "$program" "$work/bin/movra"
  install -o root -g "$group" -m 0750 "$helper" "$work/bin/movra-nethelper"
  setcap cap_net_admin,cap_net_raw+ep "$work/bin/movra-nethelper"
  home=$work/home
  mkdir -m 0700 "$home" "$home/run"
  chown -R "$user" "$home"
}

member_cleanup() {
  [ -n "${user:-}" ] || return 0
  pkill -KILL -u "$user" 2>/dev/null || true
  # userdel refuses a user whose processes are still going away (seen with several runs at once).
  for _ in $(seq 50); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
  userdel "$user" 2>/dev/null || true
  groupdel "$group" 2>/dev/null || true
  rm -rf "$work"
}

# Runs a command as the member: its groups from the group database, no capability to hand on, a
# plain environment with the member's home and runtime folder.
as_member() {
  setpriv --reuid "$user" --regid "$group" --init-groups --inh-caps=-all \
    env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 XDG_RUNTIME_DIR="$home/run" "$@"
}

# A session bus of the member's at unix:path=$1 (not the runtime folder's default); sets bus to
# its address and bus_pid.
start_member_bus() {
  as_member dbus-daemon --session --address="unix:path=$1" --nofork --print-address=1 \
    >"$work/bus" 2>/dev/null &
  bus_pid=$!
  disown "$bus_pid"
  for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.1; done
  bus=$(head -1 "$work/bus")
}

# An X server of the test's own, open to local clients; sets display and x_pid.
start_x() {
  Xvfb -displayfd 3 -ac -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
  x_pid=$!
  disown "$x_pid"
  # Xvfb compiles its keymap before it names the display: on a machine busy with many tests at
  # once that has taken longer than 10 s.
  for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
  if [ ! -s "$work/display" ]; then
    echo "FAILED: Xvfb named no display within 30 s"
    exit 1
  fi
  display=:$(cat "$work/display")
}

check() {
  if ! eval "$1"; then
    echo "FAILED: $2"
    fail=1
  fi
}
