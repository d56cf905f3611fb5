#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
# Linux, Linux under the sanitizers, bounded fuzzing, the Windows builds under Wine
# (32-bit through qemu when this machine can, 64-bit otherwise), and two release builds
# that must give the same bytes.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev clang-format || exit 1

passed=0
failed=0
failures=()
# stage NAME COMMAND...: runs one stage, timing it, and goes on whatever its outcome.
stage() {
  local name=$1
  shift
  local started=$SECONDS
  echo
  echo "==== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "==== $name: passed in $((SECONDS - started)) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "==== $name: FAILED after $((SECONDS - started)) s"
  fi
}

build_and_test() {
  local preset=$1
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" &&
    ctest --preset "$preset"
}

check_format() {
  git ls-files -z '*.cpp' '*.c' '*.h' | xargs -0 clang-format --dry-run -Werror
}

stage "format" check_format
stage "linux" build_and_test linux
stage "linux-sanitize" build_and_test linux-sanitize
[ -x scripts/fuzz.sh ] && stage "fuzz (bounded)" scripts/fuzz.sh --bounded

wine_mode=$(scripts/setup-wine.sh | tail -n 1)
case "$wine_mode" in
  wine32) stage "win32 under 32-bit Wine" build_and_test win32 ;;
  wine64)
    echo "NOTE: 32-bit Wine cannot run on this machine; the Windows suites run as 64-bit under wine64."
    stage "win32 build and DLL check" bash -c 'cmake --preset win32 >/dev/null &&
      cmake --build --preset win32 && ctest --preset win32 -R dll_check'
    stage "win64 under wine64 (fallback)" build_and_test win64
    ;;
  *)
    failed=$((failed + 1))
    failures+=("wine setup: $wine_mode")
    ;;
esac

# The mingw compilers come with the Wine set-up above.
stage "reproducible release (two clean builds)" bash scripts/check-reproducible.sh

# The Wine session would otherwise linger for a minute after the last test program.
scripts/wine-run.sh --stop >/dev/null 2>&1 || true

echo
[ ${#failures[@]} -gt 0 ] && printf 'failed: %s\n' "${failures[@]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
