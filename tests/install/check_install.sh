#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and checks the layout: the program without
# capabilities, the network helper with the two (only its group may run it, no GUI library), the
# 32-bit host and the PassThru library, a valid desktop entry naming the
# installed program, the icon theme's icons and the machine folders. Needs root for the
# capabilities (CI runs as root); exits 77 (skipped) without it.
set -euo pipefail
build=$1
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: granting capabilities needs root"
  exit 77
fi
stage=$(mktemp -d /tmp/movra-install-XXXXXX)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$stage.log" 2>&1 || {
  cat "$stage.log"
  rm -f "$stage.log"
  exit 1
}
rm -f "$stage.log"
fail=0
check() {
  if ! eval "$1"; then
    echo "FAILED: $2"
    fail=1
  fi
}
root=$stage/usr/local
check '[ -x "$root/bin/movra" ]' "the program"
check '[ "$(stat -c %a:%U:%G "$root/bin/movra")" = 755:root:root ]' \
  "the program is 0755 root:root: $(stat -c %a:%U:%G "$root/bin/movra")"
# The capabilities are on the helper alone, which only its group may run.
helper=$root/bin/movra-nethelper
check '[ "$(/usr/sbin/getcap -r "$stage")" = "$helper cap_net_admin,cap_net_raw=ep" ]' \
  "capabilities on the helper alone: $(/usr/sbin/getcap -r "$stage")"
group=root
getent group movra >/dev/null && group=movra
check '[ "$(stat -c %a:%U:%G "$helper")" = 750:root:$group ]' \
  "the helper is 0750 root:$group: $(stat -c %a:%U:%G "$helper")"
check '! ldd "$helper" | grep -Eiq "gtk|glib|gio|gobject|webkit|gdk|pango|cairo"' \
  "the helper links no GUI library: $(ldd "$helper" | grep -Ei "gtk|glib|gio|webkit" | tr -s " \n" " ")"
check '[ -f "$root/lib/movra/Movra.so" ]' "the PassThru library"
check '[ -x "$root/lib/movra/MovraJ2534Host-x86" ]' "the 32-bit host"
check 'desktop-file-validate "$root/share/applications/movra.desktop"' "a valid desktop entry"
check 'grep -qx "Exec=/usr/local/bin/movra" "$root/share/applications/movra.desktop"' \
  "the entry starts the installed program"
check 'grep -qx "StartupWMClass=Movra.Desktop.Window" "$root/share/applications/movra.desktop"' \
  "the entry names the window class"
check 'grep -qx "Name\[ru\]=Movra" "$root/share/applications/movra.desktop"' "the entry's Russian name"
for size in 16 24 32 48 64 128 256 512; do
  icon=$root/share/icons/hicolor/${size}x${size}/apps/movra.png
  check '[ -f "$icon" ] && [ "$(od -An -tx1 -j16 -N8 "$icon" | tr -d " \n")" = "$(printf %08x%08x $size $size)" ]' \
    "a ${size}x${size} icon"
done
for folder in var/lib/movra var/lib/movra/registry var/lib/movra/J2534 run/movra/registry; do
  check '[ "$(stat -c %a "$stage/$folder")" = 755 ]' "the machine folder /$folder with mode 0755"
done
check '[ "$(stat -c %a "$stage/run/movra")" = 3770 ]' "the run folder with mode 3770"
check 'grep -q "^d /run/movra 3770 root movra" "$stage/etc/tmpfiles.d/movra.conf"' \
  "the run folder made at boot"
check 'grep -q "^d /run/movra/registry 0755 root root" "$stage/etc/tmpfiles.d/movra.conf"' \
  "the volatile registry folder made root's at boot"
exit $fail
