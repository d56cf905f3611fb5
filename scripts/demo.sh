#!/usr/bin/env bash
# Builds the module and the stand-in host for Linux, then plays the example
# sessions: click-to-move stopped, and the auto-activation setting round trip,
# each with its script's comments saying what the actions below them show.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ensure_packages "${LINUX_BUILD_PACKAGES[@]}"

echo "== building (preset linux; log in build/demo-build.log)"
mkdir -p build
if ! { cmake --preset linux && cmake --build --preset linux --target pinnix-host; } \
  >build/demo-build.log 2>&1; then
  tail -n 40 build/demo-build.log
  exit 1
fi

# Prints the transcript on standard input with the comments of the script $1 in it, each
# before the echo of the action it comes before: the host echoes every line that is neither
# blank nor a comment as "> " at the start of a line, and indents the rest.
with_comments() {
  awk '
    NR == FNR {
      sub(/\r$/, "")
      if ($0 ~ /^[ \t]*#/) comments = comments $0 "\n"
      else if ($0 ~ /[^ \t]/) { before[++actions] = comments; comments = "" }
      next
    }
    /^> / { printf "%s", before[++echoes] }
    { print }
    END { printf "%s", comments }
  ' "$1" -
}

host=build/linux/bin/pinnix-host
folder=build/demo
rm -rf "$folder"
mkdir -p "$folder"
for session in examples/session.txt examples/settings.txt; do
  echo
  echo "== $host --folder $folder $session"
  "$host" --folder "$folder" "$session" 2>&1 | with_comments "$session"
done
echo
echo "== $folder/PNX.ini, as the last stop left it"
cat "$folder/PNX.ini"
