#!/usr/bin/env bash
# Holds scripts/release.sh to what it promises, each case in a clean clone of HEAD whose
# build/release holds an earlier run's zip and SHA256SUMS:
#   dirty     an uncommitted change to a tracked file: refused, naming the file, with nothing
#             built and build/release as it was;
#   refused   a commit whose DLL the DLL check refuses (linked without NX_COMPAT): refused,
#             naming the check's failure, and build/release holds no zip and no SHA256SUMS;
#   released  HEAD as it is: build/release holds this commit's zip, its SHA256SUMS and the DLL,
#             and nothing earlier; the sums check in a folder holding just the zip and them.
# Fails, saying which case and showing release.sh's output, when release.sh does otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ensure_packages git "${WINDOWS_BUILD_PACKAGES[@]}"

commit=$(git rev-parse HEAD)
echo "checking scripts/release.sh on clones of commit $commit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# prepare NAME: the clone for case NAME, in $work/NAME, with an earlier run's files.
prepare() {
  local folder=$work/$1
  git clone --quiet --no-hardlinks . "$folder"
  git -C "$folder" checkout --quiet --detach "$commit"
  mkdir -p "$folder/build/release"
  echo "an earlier run's zip" >"$folder/build/release/Pinnix-0.0.0.0-win32.zip"
  echo "an earlier run's sums" >"$folder/build/release/SHA256SUMS"
}

# run_release NAME: runs release.sh in the clone NAME, its output in $work/NAME.out; sets
# `status` to its exit status.
run_release() {
  status=0
  bash "$work/$1/scripts/release.sh" >"$work/$1.out" 2>&1 || status=$?
}

# kept NAME PROMISE and broken NAME PROMISE: what a case came to; a broken one shows
# release.sh's output.
kept() { echo "ok: $1: $2"; }
broken() {
  echo "WRONG: $1: $2; release.sh exited with $status and printed:"
  sed 's/^/  | /' "$work/$1.out"
  failed=1
}

printed() { grep -qF -- "$2" "$work/$1.out"; }
# What build/release holds, one name a line, sorted.
release_folder() { (cd "$work/$1/build/release" 2>/dev/null && find . -type f | sort); }

dirty_case() {
  printed dirty " M src/settings.cpp" && [ "$status" -eq 1 ] &&
    [ ! -e "$work/dirty/build/release-build.log" ] &&
    [ "$(release_folder dirty)" = "$(printf './Pinnix-0.0.0.0-win32.zip\n./SHA256SUMS')" ] &&
    [ "$(cat "$work/dirty/build/release/SHA256SUMS")" = "an earlier run's sums" ]
}

refused_case() {
  printed refused "FAIL: DllCharacteristics lacks NX_COMPAT" &&
    printed refused "release: the DLL check refused the DLL" && [ "$status" -eq 1 ] &&
    ! release_folder refused | grep -qE '\.zip$|SHA256SUMS'
}

released_case() {
  local published=$work/published
  [ "$status" -eq 0 ] &&
    [ "$(release_folder released)" = "$(printf './Pinnix-%s-win32.zip\n./SHA256SUMS\n./bin/Pinnix.dll' "$version")" ] &&
    mkdir "$published" &&
    cp "$work/released/build/release/"{"Pinnix-$version-win32.zip",SHA256SUMS} "$published" &&
    (cd "$published" && sha256sum --quiet -c SHA256SUMS)
}

prepare dirty
echo "// an uncommitted edit" >>"$work/dirty/src/settings.cpp"
run_release dirty
promise="refused, naming the file; nothing built, build/release as it was"
if dirty_case; then kept dirty "$promise"; else broken dirty "$promise"; fi

prepare refused
echo 'target_link_options(Pinnix PRIVATE -Wl,--disable-nxcompat)' >>"$work/refused/CMakeLists.txt"
git -C "$work/refused" -c user.name=check -c user.email=check@localhost commit --quiet -am \
  "Pinnix.dll linked without NX_COMPAT"
run_release refused
promise="refused by the DLL check; no zip and no SHA256SUMS in build/release"
if refused_case; then kept refused "$promise"; else broken refused "$promise"; fi

prepare released
run_release released
version=$(sed -n 's/^project(Pinnix VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
promise="the zip, its SHA256SUMS and the DLL in build/release, the sums checking"
if released_case; then kept released "$promise"; else broken released "$promise"; fi

exit "$failed"
