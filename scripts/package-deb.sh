#!/usr/bin/env bash
# Makes the Debian package of the shell from a release build, with dpkg's own tools.
#
#   scripts/package-deb.sh [VERSION [OUTDIR]] [-- CMAKE-ARGS...]
#
# VERSION  the package's version; default: the project's version in CMakeLists.txt. The shell carries its version
#          compiled in: the project's version is packaged from build/release (configured with the release preset
#          when it is not yet), another from a release build of that version of its own, build/package-deb-VERSION.
# OUTDIR   where ervo-studio_VERSION_ARCH.deb is written; default: build/packages.
# CMAKE-ARGS  build settings of the release (-DERVO_UPDATER_PUBKEY=..., -DERVO_SITE_ORIGIN=...); given any, the
#          package is made from build/package-deb-VERSION configured with them.
#
# ERVO_BUILD_DIR  a configured and built Linux release build to package as it is (of VERSION); then nothing is
#                 configured or built.
# ERVO_APT_REPOSITORY  the address of the maker's APT repository (ervo-release apt), https:// or http://; default:
#                 the build's CMake setting of that name. Given, the package installs the source
#                 /etc/apt/sources.list.d/ervo-studio.sources (suite stable, component main) and the repository's
#                 public key ERVO_APT_KEYRING (likewise from the environment or the build's setting) as
#                 /usr/share/keyrings/ervo-studio-archive-keyring.gpg, so that apt updates the shell; empty, neither.
#
# The package installs the shell and the page bridge module together in /usr/lib/ervo-studio (the shell finds it
# beside its executable; the package's shell leaves its updates to the package manager and needs no update helper), with the launcher /usr/bin/ervo-studio, a desktop entry, hicolor
# icons, AppStream metainfo and a manual page. Its dependencies are computed by dpkg-shlibdeps. Prints the path of
# the package.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
files="$repo/packaging/deb"
package=ervo-studio
app_id=com.halvette.studio

project_version() {
  sed -n -e 's/^project(ervo_studio VERSION \([0-9][0-9.]*\).*/\1/p' \
    -e 's/^set(ERVO_VERSION "\([0-9][0-9.]*\)".*/\1/p' "$repo/CMakeLists.txt" | head -n 1
}

positional=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
  positional+=("$1")
  shift
done
[[ $# -gt 0 ]] && shift
cmake_args=("$@")
if [[ ${#positional[@]} -gt 2 ]]; then
  echo "usage: package-deb.sh [VERSION [OUTDIR]] [-- CMAKE-ARGS...]" >&2
  exit 2
fi
version="${positional[0]:-$(project_version)}"
outdir="${positional[1]:-$repo/build/packages}"
if [[ ! "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-deb.sh: '$version' is not a version of the form MAJOR.MINOR.PATCH" >&2
  exit 2
fi

if [[ -n "${ERVO_BUILD_DIR:-}" ]]; then
  build_dir="$ERVO_BUILD_DIR"
elif [[ "$version" == "$(project_version)" && ${#cmake_args[@]} -eq 0 ]]; then
  build_dir="$repo/build/release"
  # Configured every time: a build folder from before a change to the CMake files may lack the package's target.
  (cd "$repo" && cmake --preset release) >&2
  cmake --build "$build_dir" --target ervo-studio-deb -j "${ERVO_BUILD_JOBS:-4}" >&2
else
  build_dir="$repo/build/package-deb-$version"
  cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DERVO_WARNINGS_AS_ERRORS=ON -DERVO_BUILD_TESTS=OFF \
    -DERVO_BUILD_BENCH=OFF -DERVO_VERSION="$version" "${cmake_args[@]}" >&2
  cmake --build "$build_dir" --target ervo-studio-deb -j "${ERVO_BUILD_JOBS:-4}" >&2
fi

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}
if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
  echo "package-deb.sh: $build_dir is not a configured build" >&2
  exit 1
fi
if [[ "$(cache_value CMAKE_BUILD_TYPE)" != Release ]]; then
  echo "package-deb.sh: $build_dir is not a release build" >&2
  exit 1
fi
built_version="$(cache_value CMAKE_PROJECT_VERSION)"
apt_repository="${ERVO_APT_REPOSITORY-$(cache_value ERVO_APT_REPOSITORY)}"
apt_keyring="${ERVO_APT_KEYRING-$(cache_value ERVO_APT_KEYRING)}"
if [[ -n "$apt_repository" ]]; then
  if [[ ! "$apt_repository" =~ ^https?://[A-Za-z0-9._~:/@%+-]+$ ]]; then
    echo "package-deb.sh: ERVO_APT_REPOSITORY '$apt_repository' is not an http:// or https:// address" >&2
    exit 2
  fi
  if [[ -z "$apt_keyring" || ! -f "$apt_keyring" ]]; then
    echo "package-deb.sh: ERVO_APT_REPOSITORY needs ERVO_APT_KEYRING, the repository's public key file" \
      "(ervo-release apt writes it)" >&2
    exit 2
  fi
  # apt reads a keyring named .gpg as binary OpenPGP data only.
  if [[ "$(head -c 10 "$apt_keyring")" == "-----BEGIN" ]]; then
    echo "package-deb.sh: ERVO_APT_KEYRING $apt_keyring is armored; apt's Signed-By needs the binary form" \
      "(gpg --dearmor, or the keyring ervo-release apt writes)" >&2
    exit 2
  fi
elif [[ -n "$apt_keyring" ]]; then
  echo "package-deb.sh: ERVO_APT_KEYRING is given without ERVO_APT_REPOSITORY, the repository's address" >&2
  exit 2
fi
if [[ "$built_version" != "$version" ]]; then
  echo "package-deb.sh: the build in $build_dir is version $built_version, not $version" >&2
  exit 1
fi

# Timestamps of the package's files and of its changelog entry: the last commit's, so that the same sources give
# the same package.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$repo" log -1 --format=%ct 2>/dev/null || date +%s)"
fi
export SOURCE_DATE_EPOCH

work="$(mktemp -d "${TMPDIR:-/tmp}/ervo-package-deb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps and dpkg-gencontrol work in a source-like tree: debian/control, debian/changelog and the package's
# files in debian/ervo-studio.
mkdir -p "$work/debian"
root="$work/debian/$package"
DESTDIR="$root" cmake --install "$build_dir" --component deb --prefix /usr >/dev/null

lib="$root/usr/lib/$package"
for program in "$lib/ervo-studio" "$lib/ervo-webext/libervo-page-bridge.so"; do
  if [[ ! -f "$program" ]]; then
    echo "package-deb.sh: the build did not give ${program#"$root"} (is it the Linux build?)" >&2
    exit 1
  fi
done
strip --remove-section=.comment --remove-section=.note "$lib/ervo-studio"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$lib/ervo-webext/libervo-page-bridge.so"
chmod 0755 "$lib/ervo-studio"
chmod 0644 "$lib/ervo-webext/libervo-page-bridge.so"

mkdir -p "$root/usr/bin"
ln -s "../lib/$package/ervo-studio" "$root/usr/bin/ervo-studio"

share="$root/usr/share"
release_date="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)"
install -D -m 0644 "$files/$app_id.desktop" "$share/applications/$app_id.desktop"
mkdir -p "$share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$release_date/" "$files/$app_id.metainfo.xml.in" \
  > "$share/metainfo/$app_id.metainfo.xml"
install -D -m 0644 "$repo/icons/32x32.png" "$share/icons/hicolor/32x32/apps/$app_id.png"
install -D -m 0644 "$repo/icons/128x128.png" "$share/icons/hicolor/128x128/apps/$app_id.png"
install -D -m 0644 "$repo/icons/128x128@2x.png" "$share/icons/hicolor/256x256/apps/$app_id.png"
mkdir -p "$share/man/man1"
sed "s/@VERSION@/$version/" "$files/ervo-studio.1.in" | gzip -9n > "$share/man/man1/ervo-studio.1.gz"
install -D -m 0644 "$files/copyright" "$share/doc/$package/copyright"
install -D -m 0644 "$files/lintian-overrides" "$share/lintian/overrides/$package"
if [[ -n "$apt_repository" ]]; then
  keyring="/usr/share/keyrings/$package-archive-keyring.gpg"
  install -D -m 0644 "$apt_keyring" "$root$keyring"
  mkdir -p "$root/etc/apt/sources.list.d"
  sed -e "s|@URIS@|$apt_repository|" -e "s|@KEYRING@|$keyring|" "$files/$package.sources.in" \
    > "$root/etc/apt/sources.list.d/$package.sources"
  chmod 0644 "$root/etc/apt/sources.list.d/$package.sources"
  cat "$files/lintian-overrides-apt-source" >> "$share/lintian/overrides/$package"
fi

maintainer="$(sed -n 's/^Maintainer: //p' "$files/control")"
cp "$files/control" "$work/debian/control"
cat > "$work/debian/changelog" <<EOF
$package ($version) stable; urgency=medium

  * Release $version.

 -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")
EOF
# A package without a Debian revision is native: its changelog is changelog.gz.
gzip -9n < "$work/debian/changelog" > "$share/doc/$package/changelog.gz"
chmod 0644 "$share/doc/$package/changelog.gz" "$share/man/man1/ervo-studio.1.gz" "$share/metainfo/$app_id.metainfo.xml"

find "$root" -type d -exec chmod 0755 {} +
mkdir -p "$root/DEBIAN"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
if [[ -n "$apt_repository" ]]; then
  # The source is the administrator's to change: a conffile, which only a purge removes.
  echo "/etc/apt/sources.list.d/$package.sources" > "$root/DEBIAN/conffiles"
  chmod 0644 "$root/DEBIAN/conffiles"
fi
(
  cd "$work"
  packaged="debian/$package/usr/lib/$package"
  dpkg-shlibdeps -Tdebian/substvars "$packaged/ervo-studio" "$packaged/ervo-webext/libervo-page-bridge.so" 2> debian/shlibdeps.log || { cat debian/shlibdeps.log >&2; exit 1; }
  # The page bridge module names none of WebKit's libraries on purpose: the web process that loads it has them
  # loaded already, and the shell's dependencies bring them. dpkg-shlibdeps says so as "probably a plugin".
  grep -v "libervo-page-bridge.so contains an unresolvable reference to symbol .*: it's probably a plugin" \
    debian/shlibdeps.log >&2 || true
  dpkg-gencontrol -p"$package" -P"debian/$package" -Tdebian/substvars -fdebian/files
)
find "$root" -newermt "@$SOURCE_DATE_EPOCH" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

arch="$(dpkg --print-architecture)"
mkdir -p "$outdir"
deb="$(cd "$outdir" && pwd)/${package}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
