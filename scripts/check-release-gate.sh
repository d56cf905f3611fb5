#!/usr/bin/env bash
# Holds scripts/release.sh to what it promises, each case in a clean clone of HEAD whose
# build/release holds an earlier run's zip and SHA256SUMS:
#   dirty     an uncommitted change to a tracked file: refused, naming the file, with nothing
#             built and build/release as it was;
#   staged    the same for a change added to the index but not committed, which `git diff`
#             alone would not see;
#   refused   a commit whose DLL the DLL check refuses (linked without NX_COMPAT): refused,
#             naming the check's failure, and build/release holds no zip and no SHA256SUMS;
#   released  HEAD as it is: build/release holds this commit's zip, its SHA256SUMS and the DLL,
#             and nothing earlier; the sums check in a folder holding just the zip and them;
#   caller    HEAD, released by a caller whose environment sets compiler and linker flags, CMake
#             options, SOURCE_DATE_EPOCH, git configuration (in the environment, and in the
#             HOME's .gitconfig a hook that edits what is checked out), another umask, time
#             zone and locale: named as not passed on, and the same bytes as `released`;
#   entry     a commit whose zip holds a second DLL whose name differs from Pinnix.dll only in
#             case: refused, naming it, and build/release holds no zip and no SHA256SUMS;
#   sums      a commit whose SHA256SUMS does not check: refused, and build/release holds no
#             zip and no SHA256SUMS.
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

# run_release NAME [VARIABLE=VALUE...]: runs release.sh in the clone NAME, with the variables
# added to its environment, its output in $work/NAME.out; sets `status` to its exit status.
run_release() {
  local name=$1
  shift
  status=0
  env "$@" bash "$work/$name/scripts/release.sh" >"$work/$name.out" 2>&1 || status=$?
}

# commit_edit NAME MESSAGE FILE SED-SCRIPT: edits FILE in the clone NAME and commits it; fails
# when the edit changed nothing, which would leave the case testing HEAD instead.
commit_edit() {
  local folder=$work/$1
  sed -i "$4" "$folder/$3"
  git -C "$folder" diff --quiet && return 1
  git -C "$folder" -c user.name=check -c user.email=check@localhost commit --quiet -am "$2"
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

# uncommitted_case NAME LINE: release.sh refused the clone NAME, printing LINE of git's
# status, and built nothing.
uncommitted_case() {
  printed "$1" "$2" && [ "$status" -eq 1 ] &&
    [ ! -e "$work/$1/build/release-build.log" ] &&
    [ "$(release_folder "$1")" = "$(printf './Pinnix-0.0.0.0-win32.zip\n./SHA256SUMS')" ] &&
    [ "$(cat "$work/$1/build/release/SHA256SUMS")" = "an earlier run's sums" ]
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

caller_case() {
  local file
  [ "$status" -eq 0 ] && printed caller "CFLAGS CXXFLAGS CPPFLAGS LDFLAGS" &&
    printed caller "SOURCE_DATE_EPOCH" && printed caller "CMAKE_BUILD_TYPE" || return 1
  for file in "Pinnix-$version-win32.zip" SHA256SUMS bin/Pinnix.dll; do
    cmp "$work/released/build/release/$file" "$work/caller/build/release/$file" || return 1
  done
}

# shellcheck disable=SC2317 # called by edited_case, by name
entry_case() {
  printed entry "FAIL: one file on Windows, 2 entries: Pinnix/PINNIX.DLL, Pinnix/Pinnix.dll" &&
    printed entry "release: the zip's entries are not the release's" && [ "$status" -eq 1 ] &&
    [ -z "$(release_folder entry)" ]
}

# shellcheck disable=SC2317 # called by edited_case, by name
sums_case() {
  printed sums "release: SHA256SUMS does not check" && [ "$status" -eq 1 ] &&
    [ -z "$(release_folder sums)" ]
}

prepare dirty
echo "// an uncommitted edit" >>"$work/dirty/src/settings.cpp"
run_release dirty
promise="refused, naming the file; nothing built, build/release as it was"
if uncommitted_case dirty " M src/settings.cpp"; then
  kept dirty "$promise"
else
  broken dirty "$promise"
fi

prepare staged
echo "// a staged edit" >>"$work/staged/src/click_filter.cpp"
git -C "$work/staged" add src/click_filter.cpp
run_release staged
if uncommitted_case staged "M  src/click_filter.cpp"; then
  kept staged "$promise"
else
  broken staged "$promise"
fi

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

prepare caller
# Each would change the bytes if it reached the build: -mtune changes the code chosen, a debug
# build type the whole DLL, SOURCE_DATE_EPOCH the zip's dates, core.autocrlf the texts' line
# ends. The caller's own ~/.gitconfig, which the clean clone reads unless the build has a HOME
# of its own, names a post-checkout hook that edits LICENSE (autocrlf there would not show: the
# build writes the texts' line ends itself).
mkdir -p "$work/caller-home/hooks"
cat >"$work/caller-home/hooks/post-checkout" <<'HOOK'
#!/bin/sh
echo "added by the caller's hook" >>LICENSE
HOOK
chmod +x "$work/caller-home/hooks/post-checkout"
printf '[core]\n\tautocrlf = true\n\thooksPath = %s\n' "$work/caller-home/hooks" \
  >"$work/caller-home/.gitconfig"
status=0
(
  umask 077
  run_release caller HOME="$work/caller-home" CFLAGS=-O0 CXXFLAGS=-mtune=generic \
    CPPFLAGS=-DPINNIX_CALLER LDFLAGS=-Wl,--no-gc-sections CMAKE_BUILD_TYPE=Debug SOURCE_DATE_EPOCH=86400 \
    GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=core.autocrlf GIT_CONFIG_VALUE_0=true \
    TZ=Pacific/Kiritimati LC_ALL=C LANG=C
  exit "$status"
) || status=$?
promise="the caller's flags named as not passed on; the same bytes as the release of HEAD"
if caller_case; then kept caller "$promise"; else broken caller "$promise"; fi

# edited_case NAME PROMISE FILE SED-SCRIPT MESSAGE: the clone NAME with FILE edited by
# SED-SCRIPT and committed with MESSAGE, released; the function NAME_case decides whether
# release.sh kept PROMISE.
edited_case() {
  local name=$1 promise=$2 file=$3 script=$4 message=$5
  prepare "$name"
  if commit_edit "$name" "$message" "$file" "$script"; then
    run_release "$name"
    if "${name}_case"; then kept "$name" "$promise"; else broken "$name" "$promise"; fi
  else
    status=none
    echo "the case's edit of $file no longer applies" >"$work/$name.out"
    broken "$name" "$promise"
  fi
}

# The copy of the DLL into the zip's folder made twice, the second under another case, and the
# second name added to the zip's entries: CMake's own words, not the shell's.
# shellcheck disable=SC2016
second_dll='s|^\( *\)\(COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Pinnix> ${PINNIX_PACKAGE_DIR}/\)Pinnix.dll$|&\n\1\2PINNIX.DLL|
s|Pinnix.dll INSTALL.txt LICENSE.txt|Pinnix.dll PINNIX.DLL INSTALL.txt LICENSE.txt|'
edited_case entry "refused, naming the second DLL; no zip and no SHA256SUMS in build/release" \
  CMakeLists.txt "$second_dll" "The zip holds PINNIX.DLL beside Pinnix.dll"

edited_case sums "refused; no zip and no SHA256SUMS in build/release" \
  packaging/write_zip_and_sums.py 's/{sha256(zip_path)}/{64 * chr(48)}/' \
  "SHA256SUMS lists a hash of nothing"

exit "$failed"
