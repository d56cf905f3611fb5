#!/usr/bin/env bash
# Builds what players download, and nothing else, from the commit checked out: Pinnix.dll, the
# zip and its SHA256SUMS, in build/release. The build runs in a clean clone of HEAD (preset
# release: the win32 build without the tests, so it needs neither GoogleTest nor Wine), in an
# environment this script sets, so that no uncommitted edit, old build, cache or flag of the
# caller goes into it; a work tree with uncommitted changes to tracked files is refused, since
# what is built would not be what it holds. The zip then must hold exactly the release's entries,
# its DLL must pass the DLL check's file rules and its SHA256SUMS must check; only then does
# anything appear in build/release, which otherwise stays empty. Installs the cross compiler and
# the zip's tools when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/clean-clone-build.sh
source scripts/clean-clone-build.sh
ensure_packages git

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release: the work tree has uncommitted changes to tracked files:" >&2
  git status --porcelain --untracked-files=no | sed 's/^/  /' >&2
  echo "release: the release is built from the commit alone; commit or stash them first." >&2
  echo "release: nothing was built; build/release is as it was." >&2
  exit 1
fi
ensure_packages "${WINDOWS_BUILD_PACKAGES[@]}"

commit=$(git rev-parse HEAD)
echo "== building commit $commit ($(git log -1 --format=%cd --date=iso-strict HEAD))"
echo "   in a clean clone (preset release; log in build/release-build.log)"
mapfile -t ignored < <(ignored_caller_variables)
if [ ${#ignored[@]} -gt 0 ]; then
  echo "NOTE: set here but not passed on to the build, which sets its own environment:"
  echo "      ${ignored[*]}"
fi
# What an earlier run left is not what this commit gives: whatever happens next,
# build/release holds this run's release or nothing.
rm -rf build/release
mkdir -p build
work=$(mktemp -d)
# What goes into build/release is gathered beside it first, and renamed into place whole.
staged=build/release.staged.$$
trap 'rm -rf "$work" "$staged"' EXIT
built=$work/clone/build/release
if ! build_release_in_clone "$commit" "$work/clone" build/release-build.log; then
  echo "release: the build failed; build/release holds no zip and no SHA256SUMS" >&2
  exit 1
fi

# refuse WHAT: says why nothing is released, and exits.
refuse() {
  echo "release: $*; build/release holds no zip and no SHA256SUMS" >&2
  exit 1
}

# The zip must hold the release's entries and nothing else, whatever the commit's build added.
echo "== the zip's entries"
"$DEBIAN_PYTHON" "$work/clone/tests/release/check_zip_entries.py" "$built"/Pinnix-*-win32.zip ||
  refuse "the zip's entries are not the release's"

# The DLL checked is the one taken out of the zip, what players get; the check runs in the
# work folder, so that it names the DLLs by short paths there.
echo "== the DLL check's file rules, on Pinnix.dll as the zip holds it"
"$DEBIAN_PYTHON" -m zipfile -e "$built"/Pinnix-*-win32.zip "$work/zip"
objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$built/CMakeCache.txt")
(cd "$work" && "$DEBIAN_PYTHON" clone/tests/release/check_dll.py zip/Pinnix/Pinnix.dll \
  --floor clone/build/release/bin/pinnix_floor.dll --bits 32 --objdump "$objdump") ||
  refuse "the DLL check refused the DLL"
echo "NOTE: the trace of the entry point was left out: it needs 32-bit Wine, which the release"
echo "      does not install (the win32 suite's dll_check runs it: docs/release.md)"

echo "== the sums, in a folder holding just the zip and SHA256SUMS, as they are published"
mkdir "$staged"
cp "$built"/Pinnix-*-win32.zip "$built/SHA256SUMS" "$staged/"
(cd "$staged" && sha256sum -c SHA256SUMS) || refuse "SHA256SUMS does not check"
mkdir "$staged/bin"
cp "$work/zip/Pinnix/Pinnix.dll" "$staged/bin/"

mv -T "$staged" build/release
echo "== in build/release:"
(
  cd build/release
  stat -c '%8s bytes  %n' bin/Pinnix.dll Pinnix-*-win32.zip SHA256SUMS
)
