#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ g++-multilib cmake ninja-build pkg-config git clang clang-format ccache
  # links the test binaries several times faster than the default linker
  mold
  libclang-rt-14-dev
  # libFuzzer targets that use core::Result: clang 14 cannot compile libstdc++'s std::expected
  # (no conditionally trivial destructors); clang 16 can, with -D__cpp_concepts=202002L
  clang-16 libclang-rt-16-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libssl-dev openssl libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev liblwip-dev libcurl4-openssl-dev
  libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libpng-dev libpcap-dev libmnl-dev
  libfmt-dev libcap-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # test peers and tools
  iproute2 nftables iperf3 socat iputils-ping curl ethtool tcpdump procps util-linux
  python3 python3-cryptography python3-pil python3-scapy qemu-user xvfb chromium
  # xvfb-run needs it, and xvfb only recommends it (recommends are not installed)
  xauth
  # the window tests read the window's properties; the install sets the helper's capabilities
  x11-utils libcap2-bin
  # checks the XDG autostart entry the workspace writes
  desktop-file-utils
  # the elevated steps (registry sync, the update's root helper) run through pkexec; the desktop
  # session needs an authentication agent for its dialog
  pkexec
  # the privilege test puts the window on a session bus of its own
  dbus-daemon dbus-bin
  # an independent QUIC peer for the interop test; its server half comes from ngtcp2-server,
  # unpacked below rather than installed
  ngtcp2-client
  # Chinese glyphs for the page (browser tests and screenshots)
  fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

# Node.js 18 or newer with npm: keep one that is already there.
node_ok=0
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  [ "$major" -ge 18 ] && node_ok=1
fi
[ "$node_ok" = 1 ] || missing+=(nodejs npm)

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The interop test's QUIC server: the package would also enable and start a daemon on port 7777,
# so only its program is unpacked, into a folder of the tests' own (its libraries come with
# ngtcp2-client). The test looks for it there.
peer_dir=/opt/movra-test/ngtcp2-server
if [ ! -x "$peer_dir/usr/sbin/gtlsserver" ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  tmp=$(mktemp -d)
  if ! (cd "$tmp" && apt-get download ngtcp2-server >/dev/null 2>&1); then
    $SUDO apt-get update
    (cd "$tmp" && apt-get download ngtcp2-server)
  fi
  $SUDO mkdir -p "$peer_dir"
  $SUDO dpkg-deb -x "$tmp"/ngtcp2-server_*.deb "$peer_dir"
  rm -rf "$tmp"
fi
