#!/usr/bin/env bash
# Builds the release (preset release: Pinnix.dll, the zip and SHA256SUMS) twice from clean
# clones of HEAD, as release.sh builds it, in folders of different names and depths, at another
# time, and called under another time zone, umask and locale (which the clean build replaces with
# its own), and fails unless both give the same bytes. Then the self-test kit twice, as
# selftest-kit.sh builds it (a release and the test programs in a clean clone of its own, in
# temporary folders of different names and depths): the kit's zip and its SHA256SUMS-selftest
# must be the same bytes too. What is not committed is not in the clones: the script says so
# when the work tree has changes.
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

# The self-test kit, each build's clone in a temporary folder of its own.
mkdir -p "$work/kit-temp" "$work/another/deeper/kit-temp"
for kit in first second; do
  temporary=$work/kit-temp
  [ "$kit" = first ] || temporary=$work/another/deeper/kit-temp
  if ! TMPDIR=$temporary bash scripts/selftest-kit.sh "$work/kit-$kit" "$commit" \
    >"$work/kit-$kit.log" 2>&1; then
    tail -n 30 "$work/kit-$kit.log"
    echo "DIFFERENT: the $kit build of the self-test kit failed"
    exit 1
  fi
done

differ=0
# same FIRST SECOND NAME: says whether FIRST and SECOND hold the same bytes.
same() {
  if cmp -s "$1" "$2"; then
    echo "same bytes: $3 ($(sha256sum <"$1" | cut -d' ' -f1))"
  else
    echo "DIFFERENT: $3"
    cmp -l "$1" "$2" | head -n 10 || true
    differ=1
  fi
}
for pattern in "${ARTIFACTS[@]}"; do
  for path in "$first"/build/release/$pattern; do
    relative=${path#"$first"/build/release/}
    same "$path" "$second/build/release/$relative" "$relative"
  done
done
for path in "$work"/kit-first/*; do
  same "$path" "$work/kit-second/${path##*/}" "${path##*/}"
done
if [ "$differ" -ne 0 ]; then
  # Which of the kit's files differ, for the fix.
  for kit in first second; do
    mkdir "$work/kit-$kit/files"
    "$DEBIAN_PYTHON" -m zipfile -e "$work"/kit-$kit/Pinnix-*-selftest.zip "$work/kit-$kit/files"
  done
  diff -r "$work/kit-first/files" "$work/kit-second/files" || true
fi
exit "$differ"
