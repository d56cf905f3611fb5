#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: the module's per-call costs on Linux, through
# the loaded Pinnix.so, against an empty library's; and the cost of loading the 64-bit
# Pinnix.dll for a session under wine64, against the floor DLL's. Prints the two markdown
# tables; build logs and raw results go to build/bench-results/.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
ensure_packages "${LINUX_BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" || exit 1

results=build/bench-results
mkdir -p "$results"
log() { echo "== $*" >&2; }

# quietly LOG COMMAND...: runs COMMAND with its output in LOG, shown only when it fails.
quietly() {
  local log_file=$1
  shift
  "$@" >"$log_file" 2>&1 && return 0
  tail -n 40 "$log_file" >&2
  return 1
}

build_preset() {
  local preset=$1 target=$2
  cmake --preset "$preset" && cmake --build --preset "$preset" --target "$target"
}

run_load_cost() {
  log "setting up mingw and Wine (scripts/setup-wine.sh)"
  quietly "$results/wine-setup.log" bash scripts/setup-wine.sh || return 1
  log "building the load cost program (preset win64-bench)"
  quietly "$results/win64-build.log" build_preset win64-bench load_cost || return 1
  log "running the load cost program under wine64"
  bash scripts/wine-run.sh build/win64-bench/bin/load_cost.exe >"$results/load.txt" \
    2>"$results/load.log" || {
    tail -n 20 "$results/load.log" >&2
    return 1
  }
}

log "building the Linux benchmarks (preset linux-bench)"
quietly "$results/linux-build.log" build_preset linux-bench pinnix_bench || exit 1

log "running the Linux benchmarks"
# Medians of 10 repetitions of at least 0.1 s each, the repetitions of all cases shuffled
# together so that a busy spell of the machine does not land on one case alone.
if ! build/linux-bench/bin/pinnix_bench --benchmark_min_time=0.1 --benchmark_repetitions=10 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/linux.json" \
  --benchmark_out_format=json >"$results/linux.txt" 2>&1; then
  cat "$results/linux.txt" >&2
  exit 1
fi

rm -f "$results/load.txt"
run_load_cost || log "the load cost program did not run: its row stays n/a"

echo
"$DEBIAN_PYTHON" bench/report.py "$results/linux.json" "$results/load.txt"
echo
echo "$(grep -m1 '^per-call allocations' "$results/linux.txt") on the per-call paths"
echo "(counted before timing; the benchmarks do not run otherwise)."
echo "Linux: median of 10 shuffled repetitions of at least 0.1 s, in CPU time."
echo "Armed rows: press + line, less the press alone."
echo "Load cost: 64-bit DLLs under wine64, wall time, median of 5 alternating rounds of about 0.1 s."
