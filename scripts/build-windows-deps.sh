#!/usr/bin/env bash
# Builds the Windows (mingw-w64, static) libraries the shell links from Debian bookworm's source packages into
# build/windows-deps/prefix. Each package is rebuilt only when its source version changes (a stamp per package and
# version). Source lists live in a private apt state inside the build folder, so the machine's apt configuration is
# left as it is and no root is needed; zlib comes from the libz-mingw-w64-dev package that scripts/setup.sh installs.
#
#   scripts/build-windows-deps.sh [-j N]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=8
if [ "${1:-}" = "-j" ] && [ -n "${2:-}" ]; then jobs=$2; fi

host=x86_64-w64-mingw32
top=$root/build/windows-deps
prefix=$top/prefix
src=$top/src
apt_state=$top/apt
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
packages=(libsodium libzip brotli nlohmann-json3 googletest pcre2 libzstd)
mkdir -p "$prefix" "$src" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"

# The machine's binary sources, re-declared as deb-src in a private list.
sources=$apt_state/sources.list
: >"$sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f" >>"$sources"
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v RS= '/URIs:[^\n]*debian/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print; print "" }' "$f" >"$apt_state/$(basename "$f")"
done
apt_opts=(
  -o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=$apt_state"
  -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache" -o Debug::NoLocking=1
  -o "APT::Sandbox::User=$(id -un)"
)
if [ ! -f "$apt_state/lists/.updated" ] || [ -n "$(find "$apt_state/lists/.updated" -mtime +1)" ]; then
  apt-get "${apt_opts[@]}" -qq update
  touch "$apt_state/lists/.updated"
fi

# The versions of a source package that the lists offer, newest first.
source_versions() {
  apt-cache "${apt_opts[@]}" showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -rV | uniq
}

# Unpacks the source package into $src/<package>-<version> (once). Fails when the archive does not serve it.
fetch() {
  local package=$1 version=$2 dir=$src/$1-$2
  [ -d "$dir" ] && return 0
  local work unpacked
  work=$(mktemp -d "$src/.fetch.XXXXXX")
  if ! (cd "$work" && apt-get "${apt_opts[@]}" -qq source --only-source "$package=$version" >/dev/null 2>&1); then
    rm -rf "$work"
    return 1
  fi
  unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
  mv "$unpacked" "$dir"
  rm -rf "$work"
}

cmake_build() {
  local dir=$1 build=$2
  shift 2
  cmake -S "$dir" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" >/dev/null
}

autotools_build() {
  local dir=$1 build=$2
  shift 2
  mkdir -p "$build"
  if [ ! -x "$dir/configure" ]; then
    (cd "$dir" && autoreconf -fi >/dev/null 2>&1)
  fi
  (cd "$build" && "$dir/configure" --host=$host --prefix="$prefix" --disable-shared --enable-static "$@" \
    CC=$host-gcc-posix CXX=$host-g++-posix CFLAGS="-O2" >/dev/null &&
    make -j "$jobs" >/dev/null && make install >/dev/null)
}

build_package() {
  local package=$1 dir=$2 build=$3
  case $package in
  libsodium) autotools_build "$dir" "$build" --disable-pie ;;
  libzip)
    cmake_build "$dir" "$build" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
      -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
      -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=OFF
    ;;
  brotli) cmake_build "$dir" "$build" -DBROTLI_DISABLE_TESTS=ON ;;
  nlohmann-json3) cmake_build "$dir" "$build" -DJSON_BuildTests=OFF -DJSON_Install=ON ;;
  googletest) cmake_build "$dir" "$build" -Dgtest_disable_pthreads=OFF -DINSTALL_GTEST=ON ;;
  pcre2)
    cmake_build "$dir" "$build" -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=ON -DPCRE2_BUILD_PCRE2_32=ON \
      -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_STATIC_PIC=OFF
    ;;
  # The decoder and the encoder only (patches: src/update/delta), single-threaded, without the legacy formats.
  libzstd)
    cmake_build "$dir/build/cmake" "$build" -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
      -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
    ;;
  *) echo "no recipe for $package" >&2 && return 1 ;;
  esac
}

for package in "${packages[@]}"; do
  # The newest version that the archive serves (a security update may list sources that the mirror lacks).
  version=
  for candidate in $(source_versions "$package"); do
    if [ -f "$prefix/.stamp-$package-$candidate" ] || fetch "$package" "$candidate"; then
      version=$candidate
      break
    fi
  done
  if [ -z "$version" ]; then
    echo "build-windows-deps: no source of $package can be fetched from the Debian archive" >&2
    exit 1
  fi
  stamp=$prefix/.stamp-$package-$version
  if [ -f "$stamp" ]; then
    continue
  fi
  echo "build-windows-deps: $package $version" >&2
  dir=$src/$package-$version
  build=$top/build/$package-$version
  rm -rf "$build"
  build_package "$package" "$dir" "$build"
  rm -f "$prefix/.stamp-$package-"*
  touch "$stamp"
done

# Brotli's CMake build installs its static libraries with a -static suffix; give them the usual names.
for lib in brotlicommon brotlidec brotlienc; do
  if [ -f "$prefix/lib/lib$lib-static.a" ]; then
    cp -f "$prefix/lib/lib$lib-static.a" "$prefix/lib/lib$lib.a"
  fi
done
echo "build-windows-deps: prefix $prefix" >&2
