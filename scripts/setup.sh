#!/usr/bin/env bash
# Installs what Velmora needs to build, run and test on Debian 12. Quick when all is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config python3 git xxd
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools
  qt6-l10n-tools qt6-gtk-platformtheme libgl-dev qcoro-qt6-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libsqlite3-dev sqlite3 libssl-dev nlohmann-json3-dev libicu-dev
  libcurl4-openssl-dev libsecret-1-dev python3-cryptography
  libgtest-dev googletest libbenchmark-dev clang libclang-rt-14-dev lld
  qt6-translations-l10n libcurl4-openssl-dev libsecret-1-dev
  xvfb xauth x11-apps imagemagick mtools dosfstools exfatprogs fdisk xz-utils squashfs-tools
  fuse3 libfuse3-dev  # a drive whose reads fail at chosen places, for the failing-read tests
  ccache valgrind clang-format dbus at-spi2-core python3-pyatspi
  fonts-noto-cjk  # Chinese glyphs for the screens under test and their screenshots
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
