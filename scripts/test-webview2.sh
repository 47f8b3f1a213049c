#!/usr/bin/env bash
# Builds the WebView2 backend with mingw-w64 against the pinned SDK and runs its tests under wine.
#
#   scripts/test-webview2.sh [build folder, default build/webview2]
#
# The SDK comes from NuGet through a restore-only project (src/platform/windows/webview2/sdk/) and the brotli
# decoder from Debian's source package, both into the build folder; nothing of them is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/webview2}
mkdir -p "$build"
build=$(cd "$build" && pwd)

sdk_version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([0-9.]*\)".*/\1/p' \
  src/platform/windows/webview2/sdk/webview2_sdk.csproj)
sdk="$build/sdk/packages/microsoft.web.webview2/$sdk_version"
if [ ! -f "$sdk/build/native/include/WebView2.h" ]; then
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore src/platform/windows/webview2/sdk/webview2_sdk.csproj \
    --packages "$build/sdk/packages" -p:BaseIntermediateOutputPath="$build/sdk/obj/" >"$build/sdk-restore.log" 2>&1 ||
    { cat "$build/sdk-restore.log"; exit 1; }
fi

# Debian's brotli source, fetched with apt's own client into private lists (the system's sources stay as they are).
brotli_source=$(ls -d "$build"/deps/brotli-*/ 2>/dev/null | head -n1 || true)
if [ -z "$brotli_source" ]; then
  apt_dir="$build/deps/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
    >"$apt_dir/sources.list"
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
  apt-get "${apt_options[@]}" update >"$apt_dir/update.log" 2>&1 || { cat "$apt_dir/update.log"; exit 1; }
  (cd "$build/deps" && apt-get "${apt_options[@]}" source --download-only brotli >"$apt_dir/source.log" 2>&1) ||
    { cat "$apt_dir/source.log"; exit 1; }
  tar -xzf "$(ls "$build"/deps/brotli_*.orig.tar.gz | head -n1)" -C "$build/deps"
  brotli_source=$(ls -d "$build"/deps/brotli-*/ | head -n1)
fi

# nlohmann/json is header-only: the host's headers serve, without the rest of the host's include folder.
mkdir -p "$build/include"
ln -sfn /usr/include/nlohmann "$build/include/nlohmann"

cmake -S tests/windows/webview2/standalone -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DERVO_WARNINGS_AS_ERRORS=ON -DERVO_WEBVIEW2_SDK_DIR="$sdk" -DERVO_BROTLI_SOURCE_DIR="$brotli_source" \
  -DERVO_NLOHMANN_INCLUDE_DIR="$build/include" >"$build/configure.log" || { cat "$build/configure.log"; exit 1; }
cmake --build "$build/cmake" -j "${ERVO_JOBS:-8}"
ctest --test-dir "$build/cmake" --output-on-failure
