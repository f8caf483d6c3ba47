#!/usr/bin/env bash
# Installs what building, running and testing Lumora needs on Debian 12 (skips what is there).
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-image-formats-plugins libgl-dev libfontconfig-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libgif-dev libtiff-dev libpng-dev libjxr-dev libjxr-tools libjpeg-turbo-progs
  fonts-dejavu-core fonts-noto-cjk locales
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool openbox wmctrl x11-utils imagemagick libxcb1-dev
  metacity kwin-x11
  acl attr
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
