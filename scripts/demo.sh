#!/usr/bin/env bash
# Builds the module and the stand-in host for Linux, then plays the example
# sessions: click-to-move stopped, and the auto-activation setting round trip.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${LINUX_BUILD_PACKAGES[@]}"

cmake --preset linux >/dev/null
cmake --build --preset linux --target pinnix-host

host=build/linux/bin/pinnix-host
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
for session in examples/session.txt examples/settings.txt; do
  echo
  echo "== $session (module folder: $folder)"
  "$host" --folder "$folder" "$session"
done
echo
echo "== PNX.ini left by the settings session"
cat "$folder/PNX.ini"
