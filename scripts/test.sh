#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
# Linux, Linux under the sanitizers, bounded fuzzing, the Windows builds under Wine
# (32-bit through qemu when this machine can, 64-bit otherwise), the DLL at other optimisation
# levels, two builds of the release and the self-test kit that must give the same bytes, the
# release script on what it must refuse and on HEAD, the Windows self-test kit under 32-bit
# Wine, and the GitHub workflows through actionlint.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# Everything at once, so that a fresh machine reads the package lists once. Someone who is not
# root is told what is missing, and the stages that can run without it still run.
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${SANITIZE_PACKAGES[@]}" "${CHECK_PACKAGES[@]}" \
  "${WINDOWS_BUILD_PACKAGES[@]}" "${WINE_PACKAGES[@]}" "${WINDOW_TEST_PACKAGES[@]}" ||
  ensure_packages "${LINUX_BUILD_PACKAGES[@]}" 2>/dev/null || exit 1

# Marks the Wine sessions this run starts, the only ones it ends (scripts/wine-run.sh).
PINNIX_WINE_RUN="test.sh $$ $(date +%s.%N)"
export PINNIX_WINE_RUN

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

# The format stage's checks, each a command as someone runs it by hand from the clone's root:
# clang-format on every C and C++ file; shellcheck, then shfmt (it reads .editorconfig), on
# every shell script.
readonly FORMAT_CHECKS=(
  "git ls-files -z '*.cpp' '*.c' '*.h' | xargs -0 clang-format --dry-run -Werror"
  "{ git ls-files -z '*.sh'; printf '%s\0' .ci/run; } | xargs -0 shellcheck -x"
  "{ git ls-files -z '*.sh'; printf '%s\0' .ci/run; } | xargs -0 shfmt -d"
)

# Runs every check, whatever the one before found.
check_format() {
  ensure_packages "${CHECK_PACKAGES[@]}" || return 1
  local check status=0
  for check in "${FORMAT_CHECKS[@]}"; do
    echo "\$ $check"
    bash -c "$check" || status=1
  done
  return $status
}

sanitize_build_and_test() {
  ensure_packages "${SANITIZE_PACKAGES[@]}" && build_and_test linux-sanitize
}

# Where only wine64 runs: the 32-bit release, its DLL check and the check's refusals, without
# the trace of the entry point, which needs 32-bit Wine (the 64-bit stage traces its own DLL).
win32_build_and_dll_check() {
  cmake --preset win32 >/dev/null && cmake --build --preset win32 &&
    PINNIX_DLL_CHECK_WITHOUT_TRACE=1 ctest --preset win32 -L dll_check -LE trace
}

# The module as a compiler that inlines less would build it, at -O2 and at -Os with its floor:
# each must link and pass the DLL check (with its trace where 32-bit Wine runs). The Debug
# build, at -O0, must link: the module's code calls nothing that throws.
other_optimisation_levels() {
  local level status=0 without_trace=()
  [ "$wine_mode" = wine32 ] || without_trace=(PINNIX_DLL_CHECK_WITHOUT_TRACE=1)
  for level in O2 Os; do
    { cmake --preset win32 -B "build/win32-$level" -DCMAKE_C_FLAGS_RELEASE="-$level -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELEASE="-$level -DNDEBUG" >/dev/null &&
      cmake --build "build/win32-$level" -j2 --target Pinnix pinnix_floor dll_trace_host &&
      env "${without_trace[@]}" ctest --test-dir "build/win32-$level" -R '^dll_check$' -V; } ||
      status=1
  done
  { cmake --preset win32 -B build/win32-debug -DCMAKE_BUILD_TYPE=Debug -DPINNIX_TESTS=OFF \
    >/dev/null && cmake --build build/win32-debug -j2 --target Pinnix; } || status=1
  return $status
}

stage "format" check_format
stage "linux" build_and_test linux
stage "linux-sanitize" sanitize_build_and_test
stage "fuzz (bounded)" bash scripts/fuzz.sh --bounded

wine_mode=$(bash scripts/setup-wine.sh | tail -n 1)
case "$wine_mode" in
  wine32)
    stage "win32 under 32-bit Wine" build_and_test win32
    stage "self-test kit under 32-bit Wine (the workflow's steps, folders, two runs, damage)" \
      bash scripts/check-selftest-kit.sh
    ;;
  wine64)
    echo "NOTE: 32-bit Wine cannot run on this machine; the Windows suites run as 64-bit under wine64."
    stage "win32 build and DLL check" win32_build_and_dll_check
    stage "win64 under wine64 (fallback)" build_and_test win64
    echo "NOTE: the self-test kit's programs are 32-bit; its stage needs 32-bit Wine and is left out."
    ;;
  *)
    failed=$((failed + 1))
    failures+=("Windows suites: no Wine can run them here (setup-wine said why, above)")
    ;;
esac

stage "the DLL at -O2 and -Os, and the Debug build" other_optimisation_levels
stage "workflows (actionlint)" bash scripts/check-workflows.sh
stage "reproducible release and kit (two clean builds)" bash scripts/check-reproducible.sh
stage "release gate (refusals, a release, a caller's flags)" bash scripts/check-release-gate.sh

# The Wine sessions this run started would otherwise linger for a minute after its last test
# program; those of another run, or with a program of its still running, stay.
bash scripts/wine-run.sh --stop >/dev/null 2>&1 || true

echo
[ ${#failures[@]} -gt 0 ] && printf 'failed: %s\n' "${failures[@]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
