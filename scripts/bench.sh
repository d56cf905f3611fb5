#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: the module's per-call costs on Linux, through
# the loaded Pinnix.so, against an empty library's; and the cost of loading Pinnix.dll for a
# session against the floor DLL's, for the 64-bit DLL under wine64 and for the 32-bit DLL that
# players get under 32-bit Wine (emulated by qemu). Prints the two markdown tables; build logs
# and raw results go to build/bench-results/.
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

# The 32-bit rounds: one load there takes milliseconds and the emulation's timings swing
# widely, so more and longer rounds than wine64's default 5 of 0.1 s; about 20 s of timing.
readonly WIN32_ROUNDS=31 WIN32_ROUND_SECONDS=0.3

# run_load_cost BITS [ROUNDS ROUND_SECONDS]: builds the load cost program in preset
# winBITS-bench and runs it under the Wine of those bits, its lines into load-winBITS.txt.
run_load_cost() {
  local bits=$1 preset=win$1-bench
  shift
  log "building the load cost program (preset $preset)"
  quietly "$results/$preset-build.log" build_preset "$preset" load_cost || return 1
  log "running the load cost program under the ${bits}-bit Wine"
  bash scripts/wine-run.sh "build/$preset/bin/load_cost.exe" "$@" >"$results/load-win$bits.txt" \
    2>"$results/load-win$bits.log" || {
    tail -n 20 "$results/load-win$bits.log" >&2
    rm -f "$results/load-win$bits.txt"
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

rm -f "$results"/load-win64.txt "$results"/load-win32.txt
log "setting up mingw and Wine (scripts/setup-wine.sh)"
if quietly "$results/wine-setup.log" bash scripts/setup-wine.sh; then
  run_load_cost 64 || log "the 64-bit load cost program did not run: its row stays n/a"
  run_load_cost 32 "$WIN32_ROUNDS" "$WIN32_ROUND_SECONDS" ||
    log "the 32-bit load cost program did not run: its row stays n/a"
else
  log "no Wine: the load cost rows stay n/a"
fi

echo
"$DEBIAN_PYTHON" bench/report.py "$results/linux.json" "$results/load-win64.txt" \
  "$results/load-win32.txt"
echo
echo "$(grep -m1 '^per-call allocations' "$results/linux.txt") on the per-call paths"
echo "(counted before timing; the benchmarks do not run otherwise)."
echo "Linux: median of 10 shuffled repetitions of at least 0.1 s, in CPU time."
echo "Armed rows: press + line, less the press alone."
echo "Load cost: wall time, median of alternating rounds, 5 of about 0.1 s under wine64 and"
echo "$WIN32_ROUNDS of about $WIN32_ROUND_SECONDS s under 32-bit Wine."
if [ -f "$results/load-win32.txt" ]; then
  echo "32-bit Pinnix.dll timed: SHA-256 $(sha256sum <build/win32-bench/bin/Pinnix.dll | cut -d' ' -f1)"
fi
