# shellcheck shell=bash
# Sourced by release.sh and check-reproducible.sh: the release built from a clean clone of one
# commit, so that nothing of the work tree (an uncommitted edit, an old build folder or CMake
# cache, a stray file) goes into it, and nothing of the caller's environment either.

# What the clone and the build see of an environment: these, and nothing of the caller's.
# Compiler and linker flags (CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, RCFLAGS), CMake's own variables
# (CMAKE_BUILD_TYPE, CMAKE_TOOLCHAIN_FILE, CMAKE_GENERATOR, compiler launchers), CC and CXX,
# SOURCE_DATE_EPOCH, git's configuration (core.autocrlf rewrites what is checked out) and a PATH
# that finds another compiler or Python first would each change the bytes. PATH holds Debian's
# own folders alone, where the scripts install the toolchain; HOME is an empty folder, so that
# no user configuration of git or CMake (its package registry) is read.
CLEAN_BUILD_PATH=/usr/bin:/bin:/usr/sbin:/sbin
CLEAN_BUILD_LOCALE=C.UTF-8
CLEAN_BUILD_ZONE=UTC
CLEAN_BUILD_UMASK=022

# Variables of the caller's environment that would change the build if passed on; release.sh
# names those that are set, so that nobody believes they went into the release.
CALLER_BUILD_VARIABLES=(CFLAGS CXXFLAGS CPPFLAGS LDFLAGS RCFLAGS CC CXX RC SOURCE_DATE_EPOCH
  MAKEFLAGS)

# ignored_caller_variables: the names, one a line, of the variables in the caller's environment
# that the clean build leaves out and that could have changed it: those above, CMake's
# own (CMAKE_*) and git's configuration (GIT_CONFIG_*).
ignored_caller_variables() {
  local name
  for name in "${CALLER_BUILD_VARIABLES[@]}"; do
    [ -n "${!name+set}" ] && echo "$name"
  done
  compgen -e | grep -E '^(CMAKE_|GIT_CONFIG_)' || true
}

# in_clean_environment HOME_FOLDER COMMAND...: runs COMMAND with the environment above alone.
in_clean_environment() {
  local home=$1
  shift
  mkdir -p "$home" &&
    (
      umask "$CLEAN_BUILD_UMASK"
      exec env -i PATH="$CLEAN_BUILD_PATH" HOME="$home" LC_ALL="$CLEAN_BUILD_LOCALE" \
        LANG="$CLEAN_BUILD_LOCALE" TZ="$CLEAN_BUILD_ZONE" GIT_CONFIG_NOSYSTEM=1 "$@"
    )
}

# build_release_in_clone COMMIT FOLDER LOG: clones this checkout into FOLDER (which must not
# exist yet), checks out COMMIT there and builds the release preset in FOLDER/build/release,
# the build's output in LOG, all in the clean environment above (its HOME is FOLDER.home). On a
# failure it shows the log's last lines and returns 1. Run it from the checkout's root.
build_release_in_clone() {
  local commit=$1 folder=$2 log=$3
  local source
  source=$(pwd)
  mkdir -p "$(dirname "$folder")"
  # shellcheck disable=SC2016 # the script's arguments expand in the clean environment
  if ! in_clean_environment "$folder.home" bash -c '
    set -e
    git clone --quiet --no-hardlinks "$1" "$2"
    git -C "$2" checkout --quiet --detach "$3"
    cd "$2"
    cmake --preset release
    cmake --build --preset release
  ' build "$source" "$folder" "$commit" >"$log" 2>&1; then
    tail -n 30 "$log"
    return 1
  fi
}
