#!/usr/bin/env bash
# Restores the pinned WebView2 SDK (NuGet package Microsoft.Web.WebView2: headers and the x64 loader DLL) with the
# ordinary NuGet client into build/windows-deps/webview2, where the Windows build looks for it. The version is the
# one that src/backends/win32/webview2/sdk/webview2_sdk.csproj names; nothing of the SDK is committed.
#
#   scripts/restore-webview2-sdk.sh
set -euo pipefail
cd "$(dirname "$0")/.."
project=src/backends/win32/webview2/sdk/webview2_sdk.csproj
version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([0-9.]*\)".*/\1/p' "$project")
target=$PWD/build/windows-deps/webview2
if [ -f "$target/packages/microsoft.web.webview2/$version/build/native/include/WebView2.h" ]; then exit 0; fi
command -v dotnet >/dev/null || { echo "restore-webview2-sdk: needs the .NET SDK (dotnet) on PATH, the NuGet client it restores with" >&2; exit 1; }
mkdir -p "$target"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$project" --packages "$target/packages" -p:BaseIntermediateOutputPath="$target/obj/" \
  >"$target/restore.log" 2>&1 || { cat "$target/restore.log"; exit 1; }
