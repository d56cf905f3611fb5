#!/usr/bin/env bash
# Builds the Windows self-test kit, build/selftest/Pinnix-VERSION-win32-selftest.zip, and its
# sums file SHA256SUMS-selftest beside it, from the commit checked out.
#   usage: selftest-kit.sh [OUTPUT_FOLDER [COMMIT]]   (check-reproducible.sh builds it twice)
# In a clean clone, the release as release.sh builds it (the same function, the same
# environment), then in that clone and environment the win32 preset's test programs; the kit
# holds the release zip's Pinnix.dll (checked to be the test build's too), the test programs,
# what they read, and selftest.cmd (packaging/selftest). The kit is no release: it may be built
# from a work tree with changes, which it does not hold (said when so). Prints the kit's files
# with their sizes. On a failure the output folder holds no kit.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/clean-clone-build.sh
source scripts/clean-clone-build.sh
ensure_packages git googletest "${WINDOWS_BUILD_PACKAGES[@]}"

# The programs the kit runs, and what CMake builds with them (furn2.dll, the corpus).
readonly TEST_TARGETS=(boundary_tests unit_tests load_cycle_test pinnix-host not_a_module
  session_check ini_corpus)
# The kit's own check of its folders and files, which selftest.cmd runs first.
readonly KIT_TARGETS=(kit_check)
output=${1:-build/selftest}

commit=$(git rev-parse "${2:-HEAD}")
echo "== the self-test kit of commit $commit"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "NOTE: the work tree has uncommitted changes; the kit is built without them"
fi
rm -rf "$output"
mkdir -p build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
log=build/selftest-build.log
echo "   the release, in a clean clone (log in $log)"
if ! build_release_in_clone "$commit" "$clone" "$log"; then
  echo "selftest-kit: the release build failed; no kit" >&2
  exit 1
fi
echo "   the test programs, in the same clone and environment"
# shellcheck disable=SC2016 # the script's arguments expand in the clean environment
if ! in_clean_environment "$clone.home" bash -c '
  set -e
  cd "$1"
  shift
  cmake --preset win32
  cmake --build --preset win32 --target "$@"
  ' build "$clone" "${TEST_TARGETS[@]}" "${KIT_TARGETS[@]}" >>"$log" 2>&1; then
  tail -n 30 "$log"
  echo "selftest-kit: the test programs' build failed; no kit" >&2
  exit 1
fi

release_zip=$(echo "$clone"/build/release/Pinnix-*-win32.zip)
kit_name=$(basename "$release_zip" .zip)-selftest
mkdir "$work/kit"
# shellcheck disable=SC2016
in_clean_environment "$clone.home" bash -c '"$1" "$2/packaging/selftest/make_kit.py" "${@:3}"' \
  make "$DEBIAN_PYTHON" "$clone" "$work/kit/$kit_name.zip" "$release_zip" "$clone/build/win32" \
  "$clone" "$work/kit/SHA256SUMS-selftest"
"$DEBIAN_PYTHON" -m zipfile -e "$work/kit/$kit_name.zip" "$work/kit"
"$DEBIAN_PYTHON" "$clone/tests/release/check_text_width.py" "$work/kit/$kit_name/README.txt" 79

(cd "$work/kit" && sha256sum --check --quiet SHA256SUMS-selftest)
mkdir -p "$output"
mv "$work/kit/$kit_name.zip" "$work/kit/SHA256SUMS-selftest" "$output/"
echo "== $output/$kit_name.zip, SHA-256 $(cut -d' ' -f1 "$output/SHA256SUMS-selftest")"
