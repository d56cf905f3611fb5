#!/usr/bin/env bash
# Builds what players download, and nothing else: Pinnix.dll, the zip and its SHA256SUMS, in
# build/release (preset release: the win32 build without the tests, so it needs neither
# GoogleTest nor Wine). Installs the cross compiler and the zip's tools when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ensure_packages git "${WINDOWS_BUILD_PACKAGES[@]}"

echo "== building the release (preset release; log in build/release-build.log)"
mkdir -p build
if ! { cmake --preset release && cmake --build --preset release; } \
  >build/release-build.log 2>&1; then
  tail -n 40 build/release-build.log
  exit 1
fi
echo "== in build/release:"
(cd build/release && ls -l Pinnix-*-win32.zip SHA256SUMS && sha256sum -c SHA256SUMS)
