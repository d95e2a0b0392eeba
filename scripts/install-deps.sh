#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need, if missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libboost-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libmnl-dev libsystemd-dev libnftables-dev
  iproute2 iputils-ping nftables tcpdump iperf3 xvfb x11-apps imagemagick openssl curl procps python3
  dbus-daemon  # a private session bus for the desktop notification test
  # the Debian packages (scripts/package.sh) and the test of the installed system
  debhelper dpkg-dev lintian appstream desktop-file-utils systemd passwd util-linux
  # hardening-check, run on every executable by the tests
  devscripts
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
