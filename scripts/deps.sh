#!/bin/sh
# Installs the Debian packages the build needs, and nothing when they are all present.
# Usage: scripts/deps.sh [extra-package ...]
set -eu
pkgs="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libcli11-dev nlohmann-json3-dev \
libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev qt6-base-dev $*"
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing
