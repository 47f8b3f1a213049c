#!/usr/bin/env bash
# Delta patches between two real releases: two copies of HEAD (git archive), the second with one message of the
# update code changed, each made into a release by scripts/package.sh (the second one patch version higher), then
# `ervo-release delta` from each artifact of the first to the same artifact of the second. Prints, per artifact, the
# full size, the patch's size and share, and the tool's time and peak memory (making the patch and rebuilding the new
# artifact from it to compare).
#
#   bench/update/delta_releases.sh [--work DIR] [-j N]     (default DIR /tmp/ervo-delta-releases, N 4)
#
# DIR is emptied first and holds the copies, their builds, the two release folders and the patches. The copies use
# this repository's Windows libraries (build/windows-deps) and its ervo-release (build/release).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=/tmp/ervo-delta-releases
jobs=4
while [ $# -gt 0 ]; do
  case $1 in
  --work) work=${2:?--work needs a folder}; shift 2 ;;
  -j) jobs=${2:?-j needs a number}; shift 2 ;;
  *) echo "delta_releases.sh: unknown argument $1 (usage: delta_releases.sh [--work DIR] [-j N])" >&2; exit 2 ;;
  esac
done
version=$(sed -n 's/^set(ERVO_VERSION "\([0-9.]*\)".*/\1/p' CMakeLists.txt)
next=${version%.*}.$((${version##*.} + 1))
# The changed message: one line of the update code, so that the second program differs by a small code change.
changed_file=src/update/download/download.cpp
message='the file is shorter than it was'

release_tool=$root/build/release/src/release/ervo-release
cmake --build build/release --target ervo-release -j "$jobs" >/dev/null
deps=$(readlink -f build/windows-deps)

rm -rf "$work"
mkdir -p "$work/patches"
work=$(cd "$work" && pwd)
for side in old new; do
  mkdir -p "$work/$side/build"
  git archive HEAD | tar -x -C "$work/$side"
  ln -s "$deps" "$work/$side/build/windows-deps"
done
if [ "$(grep -c "\"$message\"" "$work/new/$changed_file")" != 1 ]; then
  echo "delta_releases.sh: the message \"$message\" is not once in $changed_file" >&2
  exit 1
fi
sed -i "s/\"$message\"/\"$message before\"/" "$work/new/$changed_file"
diff -u "$work/old/$changed_file" "$work/new/$changed_file" | sed -n '/^[-+][^-+]/p' >&2 || true

# The copies share the compiler cache with each other: their paths are taken relative to DIR.
export CCACHE_BASEDIR=$work
# A CMake setting after "--" (the default site) gives the .deb a build folder of its version, without the tests.
site=(-- -DERVO_SITE_ORIGIN=https://studio.example)
(cd "$work/old" && scripts/package.sh --version "$version" --out "$work/release-$version" -j "$jobs" "${site[@]}") \
  >"$work/package-$version.log" 2>&1
(cd "$work/new" && scripts/package.sh --version "$next" --out "$work/release-$next" -j "$jobs" "${site[@]}") \
  >"$work/package-$next.log" 2>&1

printf '%-36s %12s %12s %10s %12s %10s\n' "artifact ($version -> $next)" "full bytes" "patch bytes" "share" \
  "tool time" "tool peak"
for kind in x64-update.exe x64-setup.exe x64_en-US.msi; do
  old=$work/release-$version/ERVO-Studio_${version}_$kind
  new=$work/release-$next/ERVO-Studio_${next}_$kind
  patch=$work/patches/ERVO-Studio_${next}_$kind.from-$version.zst
  /usr/bin/time -f '%e %M' -o "$work/patches/time" "$release_tool" delta --from "$old" --to "$new" -o "$patch" \
    >"$work/patches/$kind.out"
  read -r seconds peak_kb <"$work/patches/time"
  full=$(stat -c %s "$new")
  size=$(stat -c %s "$patch")
  printf '%-36s %12d %12d %9s%% %10ss %8d MB\n' "$kind" "$full" "$size" \
    "$(awk -v p="$size" -v f="$full" 'BEGIN { printf "%.2f", 100 * p / f }')" "$seconds" $((peak_kb / 1024))
done
echo "the tool's lines:" && cat "$work"/patches/*.out
