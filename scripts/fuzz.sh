#!/usr/bin/env bash
# Fuzzes the module with libFuzzer under AddressSanitizer and UBSan; usage() says how to run it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat >&2 <<'EOF'
usage:
  scripts/fuzz.sh --bounded      each target for 30 s, from its seed corpus (scripts/test.sh)
  scripts/fuzz.sh --minutes N    each target for N minutes, growing a corpus kept in the
                                 build folder from one run to the next

Targets: fuzz_host_calls (host-call sequences against a model of the module) and
fuzz_settings_file (start, toggle, stop, start over an arbitrary PNX.ini, or none, a link or
a FIFO, with the save's calls refused or failing as the input says). The repository's
seeds in fuzz/corpus/ are only read. A crash stops that target, leaves its input in
build/linux-sanitize/fuzz-runs/<target>/ and makes the script fail; replay it with
  build/linux-sanitize/bin/<target> <crash file>
EOF
  exit 2
}

mode=
seconds_each=
case "${1:-}" in
  --bounded)
    mode=bounded
    seconds_each=30
    ;;
  --minutes)
    [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage
    mode=long
    seconds_each=$(($2 * 60))
    ;;
  *) usage ;;
esac

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${SANITIZE_PACKAGES[@]}"

preset=linux-sanitize
targets=(fuzz_host_calls fuzz_settings_file)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target "${targets[@]}"

build=build/$preset
runs=$build/fuzz-runs
# The targets keep their module folders here; a target that crashes cannot remove its own.
scratch=$(mktemp -d /dev/shm/pinnix-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failed=()
for target in "${targets[@]}"; do
  work=$runs/$target
  corpus=$work/corpus
  if [ "$mode" = bounded ]; then
    # Each bounded run starts from the seeds alone, so its result depends on nothing left over.
    rm -rf "$work"
  fi
  mkdir -p "$corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  cp fuzz/corpus/"$target"/* "$corpus"/
  log=$work/fuzz.log
  echo "== $target: $seconds_each s from $(find "$corpus" -type f | wc -l) inputs"
  status=0
  TMPDIR=$scratch "$build/bin/$target" "$corpus" \
    -max_total_time="$seconds_each" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" |
    sed "s/^/   /"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "   FAILED (exit $status); the end of $log:"
    # The report without libFuzzer's progress lines and the stack frames (they stay in the log).
    grep -v -E '^(#[0-9]+|INFO:|MERGE|stat::|\s+#[0-9]+ 0x|\s*$)' "$log" | tail -n 20 |
      sed "s/^/   /"
    for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$artifact" ] && echo "   input kept: $artifact"
    done
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
echo "fuzzing found no problem"
