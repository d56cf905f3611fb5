#!/usr/bin/env bash
# Builds the release (preset release: Pinnix.dll, the zip and SHA256SUMS) twice from clean
# clones of HEAD, as release.sh builds it, in folders of different names and depths, at another
# time, and called under another time zone, umask and locale (which the clean build replaces with
# its own), and fails unless both give the same bytes. What is not committed is not in the clones: the script says so when the work tree
# has changes.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/clean-clone-build.sh
source scripts/clean-clone-build.sh
ensure_packages git "${WINDOWS_BUILD_PACKAGES[@]}"

commit=$(git rev-parse HEAD)
echo "building commit $commit ($(git log -1 --format=%cd --date=iso-strict HEAD)) twice"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "NOTE: the work tree has uncommitted changes; they are not part of this check"
fi
readonly ARTIFACTS=(bin/Pinnix.dll Pinnix-*-win32.zip SHA256SUMS)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
first=$work/a
second=$work/another/deeper/folder/pinnix-second-build

# build FOLDER TZ UMASK LOCALE: the release from a clean clone of HEAD in FOLDER, its log in
# FOLDER.log.
build() {
  local folder=$1 zone=$2 mask=$3 locale=$4
  (
    umask "$mask"
    export TZ=$zone LC_ALL=$locale LANG=$locale
    build_release_in_clone "$commit" "$folder" "$folder.log"
  )
}

build "$first" UTC 022 C
# Another second on the clock for anything that would stamp the time.
sleep 2
build "$second" Pacific/Kiritimati 077 C.UTF-8

differ=0
for pattern in "${ARTIFACTS[@]}"; do
  for path in "$first"/build/release/$pattern; do
    relative=${path#"$first"/build/release/}
    if cmp -s "$path" "$second/build/release/$relative"; then
      echo "same bytes: $relative ($(sha256sum <"$path" | cut -d' ' -f1))"
    else
      echo "DIFFERENT: $relative"
      cmp -l "$path" "$second/build/release/$relative" | head -n 10 || true
      differ=1
    fi
  done
done
exit "$differ"
