# shellcheck shell=bash
# Sourced by release.sh and check-reproducible.sh: the release built from a clean clone of one
# commit, so that nothing of the work tree (an uncommitted edit, an old build folder or CMake
# cache, a stray file) goes into it.

# build_release_in_clone COMMIT FOLDER LOG: clones this checkout into FOLDER (which must not
# exist yet), checks out COMMIT there and builds the release preset in FOLDER/build/release,
# the build's output in LOG. On a failure it shows the log's last lines and returns 1. Run it
# from the checkout's root; the caller's umask, time zone and locale apply to the clone and
# the build.
build_release_in_clone() {
  local commit=$1 folder=$2 log=$3
  mkdir -p "$(dirname "$folder")"
  git clone --quiet --no-hardlinks . "$folder" &&
    git -C "$folder" checkout --quiet --detach "$commit" || return 1
  if ! (cd "$folder" && cmake --preset release && cmake --build --preset release) \
    >"$log" 2>&1; then
    tail -n 30 "$log"
    return 1
  fi
}
