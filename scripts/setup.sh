#!/usr/bin/env bash
# Installs everything the shell, its tests and its benchmarks need on a fresh Debian 12 machine.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang clang-tidy clang-format libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libsodium-dev libzip-dev libbrotli-dev brotli libzstd-dev zstd
  nlohmann-json3-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick
  clang-19 libclang-rt-19-dev clang-tidy-19
  libpcre2-dev
  python3 openssl minisign zip unzip util-linux iproute2 procps ca-certificates xdg-utils fonts-dejavu-core libgl1-mesa-dri
  valgrind
  # The Debian package (scripts/package-deb.sh; dpkg-dev below) and its checks.
  lintian desktop-file-utils appstream
  # The signed APT repository (ervo-release apt: apt-ftparchive and gpg) and its installed-from-repository test.
  apt-utils gnupg gpgv
  # The Windows cross build (scripts/build-windows-deps.sh builds its libraries from Debian source packages) and
  # its tests under wine.
  mingw-w64 libz-mingw-w64-dev dpkg-dev autoconf automake libtool wine wine64
  # The Windows installers (makensis, wixl) and the Authenticode-signed stand-in bootstrapper of their tests.
  nsis msitools wixl osslsigncode
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
