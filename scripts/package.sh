#!/usr/bin/env bash
# Makes a release's installers, on this Linux machine, into one folder:
#   ERVO-Studio_<version>_x64-setup.exe    the NSIS installer (its executable records the bundle type "nsis")
#   ERVO-Studio_<version>_x64-update.exe   the same NSIS installer, its data uncompressed: the updates' artifact, from
#                                          which the next release's delta patch is made (ervo-release delta)
#   ERVO-Studio_<version>_x64_en-US.msi    the MSI package (its executable records "msi")
#   ervo-studio_<version>_amd64.deb        the Linux package that scripts/package-deb.sh makes (bundle type "deb")
# The Windows executables come from a cross build of that version of its own (build/package-<version>); extra CMake
# settings (ERVO_SITE_ORIGIN, ERVO_UPDATER_PUBKEY, ERVO_WEBVIEW2_BOOTSTRAPPER_URL, ERVO_APT_REPOSITORY and
# ERVO_APT_KEYRING for the .deb, ...) go after "--".
#
#   scripts/package.sh [--version X.Y.Z] [--out DIR] [-j N] [SIGNING] [-- -DSETTING=VALUE ...]
#
# SIGNING, the maker's Authenticode certificate (without it the Windows packages are unsigned):
#   --sign-pkcs12 FILE | --sign-key KEY.pem --sign-certs CHAIN.pem    the certificate, its chain and its key
#   --sign-password-file FILE     the password of the PKCS#12 file or of the key (its first line)
#   --timestamp URL               an RFC 3161 timestamp server
# `ervo-release authenticode` (built in build/release) then signs the executables, the custom-action DLL, the NSIS
# uninstaller and both installers.
#
# Default version: the project's (ERVO_VERSION in CMakeLists.txt); default folder: build/packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -n 's/^set(ERVO_VERSION "\([0-9.]*\)".*/\1/p' CMakeLists.txt)
out=$root/build/packages
jobs=4
sign_options=()
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
while [ $# -gt 0 ]; do
  case $1 in
  --sign-pkcs12) sign_options+=(--pkcs12 "$(absolute "${2:?--sign-pkcs12 needs a file}")"); shift 2 ;;
  --sign-key) sign_options+=(--key "$(absolute "${2:?--sign-key needs a file}")"); shift 2 ;;
  --sign-certs) sign_options+=(--certs "$(absolute "${2:?--sign-certs needs a file}")"); shift 2 ;;
  --sign-password-file) sign_options+=(--password-file "$(absolute "${2:?--sign-password-file needs a file}")"); shift 2 ;;
  --timestamp) sign_options+=(--timestamp "${2:?--timestamp needs an address}"); shift 2 ;;
  --version) version=${2:?--version needs a value}; shift 2 ;;
  --out) out=${2:?--out needs a folder}; shift 2 ;;
  -j) jobs=${2:?-j needs a number}; shift 2 ;;
  --) shift; break ;;
  *) echo "package.sh: unknown argument $1 (usage: package.sh [--version X.Y.Z] [--out DIR] [-j N] [SIGNING] [-- CMAKE-ARGS])" >&2
     exit 2 ;;
  esac
done
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package.sh: the version must be X.Y.Z, not '$version'" >&2
  exit 2
fi
scripts/setup.sh
mkdir -p "$out"
out=$(cd "$out" && pwd)
started=$SECONDS

# The Windows libraries and the WebView2 SDK, each made once.
scripts/build-windows-deps.sh -j "$jobs"
scripts/restore-webview2-sdk.sh

# The signing command, as a CMake list: the release tool of this machine's own build.
sign_command=
if [ ${#sign_options[@]} -gt 0 ]; then
  [ -f build/release/CMakeCache.txt ] || cmake --preset release >/dev/null
  cmake --build build/release --target ervo-release -j "$jobs"
  sign_command="$root/build/release/src/release/ervo-release;authenticode"
  for word in "${sign_options[@]}"; do sign_command+=";$word"; done
fi

build=$root/build/package-$version
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DERVO_BACKEND=win32 -DERVO_WARNINGS_AS_ERRORS=ON -DERVO_BUILD_TESTS=OFF \
  -DERVO_BUILD_BENCH=OFF -DERVO_VERSION="$version" -DERVO_AUTHENTICODE_SIGN="$sign_command" "$@" >/dev/null
cmake --build "$build" --target ervo_installers -j "$jobs"
cp "$build/packages/ERVO-Studio_${version}_x64-setup.exe" "$build/packages/ERVO-Studio_${version}_x64-update.exe" \
  "$build/packages/ERVO-Studio_${version}_x64_en-US.msi" "$out/"

# The same build settings, so that the .deb carries the same site and key as the Windows installers.
ERVO_BUILD_JOBS=$jobs scripts/package-deb.sh "$version" "$out" -- "$@"

echo "package.sh: version $version in $out, $((SECONDS - started)) s:"
ls -l "$out"
