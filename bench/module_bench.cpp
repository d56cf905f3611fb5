// The module's cost per call, through the built Pinnix.so loaded the way the host loads it,
// next to an empty function of a library loaded the same way.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "call_recorder.h"
#include "host_os.h"
#include "loaded_module.h"

// Every allocation of the process, the module's included, goes through these: the per-call
// paths are checked for none before anything is timed.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
}

namespace {
std::size_t allocation_count = 0;
}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
  ++allocation_count;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  ++allocation_count;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  ++allocation_count;
  return __libc_realloc(pointer, size);
}
}

namespace {

namespace fs = std::filesystem;

constexpr int DISARMING_CLIENT_CODE = 6;

using EmptyCall = int (*)(int);
using EmptyLine = void (*)(int, const char*);

struct Bench {
  // Counts the calls only: keeping them would put the host's work in the module's figures.
  std::optional<CallRecorder> host;
  LoadedModule module;
  void* empty_library = nullptr;
  EmptyCall empty_call = nullptr;
  EmptyLine empty_line = nullptr;
  fs::path folder;  // what f2_modroot answers
};

Bench bench_state;

const ModuleEntryPoints& entry() {
  return bench_state.module.entry();
}

std::int64_t take_cancellations() {
  return bench_state.host->take_count(HostCall::CANCELLINE);
}

// Has the module started, active and unarmed, as a host has it between events.
void start_module() {
  ModuleStartInfo info{7};
  entry().on_module(MODULE_START, &info);
  entry().on_module(MODULE_ACTIVATE, nullptr);
  entry().on_client(DISARMING_CLIENT_CODE);
}

void BM_EmptyCall(benchmark::State& state) {
  const EmptyCall call = bench_state.empty_call;
  for (auto _ : state) benchmark::DoNotOptimize(call(DISARMING_CLIENT_CODE));
}

void BM_EmptyLine(benchmark::State& state) {
  const EmptyLine call = bench_state.empty_line;
  for (auto _ : state) {
    call(0, "m 3");
    benchmark::ClobberMemory();
  }
}

void BM_WndprocOtherMessage(benchmark::State& state) {
  start_module();
  const auto on_wndproc = entry().on_wndproc;
  WindowMessage message{0, 0x0200};
  for (auto _ : state) benchmark::DoNotOptimize(on_wndproc(&message));
}

void BM_WndprocPressWhileActive(benchmark::State& state) {
  start_module();
  const auto on_wndproc = entry().on_wndproc;
  WindowMessage message{0, 0x0201};
  for (auto _ : state) benchmark::DoNotOptimize(on_wndproc(&message));
  entry().on_client(DISARMING_CLIENT_CODE);
}

void BM_OnetUnarmed(benchmark::State& state) {
  start_module();
  const auto on_onet = entry().on_onet;
  take_cancellations();
  for (auto _ : state) {
    on_onet(0, "m 3");
    benchmark::ClobberMemory();
  }
  if (take_cancellations() != 0) state.SkipWithError("an unarmed line was cancelled");
}

// A press re-arms the filter before every line; the press alone is BM_WndprocPressWhileActive,
// and the report takes it off to give the armed line's own cost.
void press_then_line(benchmark::State& state, const char* line, bool cancelled) {
  start_module();
  const auto on_wndproc = entry().on_wndproc;
  const auto on_onet = entry().on_onet;
  WindowMessage press{0, 0x0201};
  take_cancellations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(on_wndproc(&press));
    on_onet(0, line);
    benchmark::ClobberMemory();
  }
  const std::int64_t expected = cancelled ? static_cast<std::int64_t>(state.iterations()) : 0;
  if (take_cancellations() != expected) state.SkipWithError("wrong number of cancellations");
}

void BM_PressThenMovementLine(benchmark::State& state) {
  press_then_line(state, "m 3", true);
}
// Starts like a movement line, so all four comparisons run to the last byte.
void BM_PressThenOtherLine(benchmark::State& state) {
  press_then_line(state, "m 2", false);
}

// The host's own part of a cancellation: its f2_cancelline called across the library
// boundary, as the module calls it. The report can take it off the cancelled line's cost.
void BM_HostCancelline(benchmark::State& state) {
  void (*volatile cancel)() = f2_cancelline;
  for (auto _ : state) {
    cancel();
    benchmark::ClobberMemory();
  }
  take_cancellations();
}

void BM_ClientDisarm(benchmark::State& state) {
  start_module();
  const auto on_client = entry().on_client;
  for (auto _ : state) benchmark::DoNotOptimize(on_client(DISARMING_CLIENT_CODE));
}

void BM_ClientOther(benchmark::State& state) {
  start_module();
  const auto on_client = entry().on_client;
  for (auto _ : state) benchmark::DoNotOptimize(on_client(1));
}

BENCHMARK(BM_EmptyCall);
BENCHMARK(BM_EmptyLine);
BENCHMARK(BM_WndprocOtherMessage);
BENCHMARK(BM_WndprocPressWhileActive);
BENCHMARK(BM_OnetUnarmed);
BENCHMARK(BM_PressThenMovementLine);
BENCHMARK(BM_PressThenOtherLine);
BENCHMARK(BM_HostCancelline);
BENCHMARK(BM_ClientDisarm);
BENCHMARK(BM_ClientOther);

// Runs each per-call path a while and counts what the process allocates meanwhile.
bool per_call_paths_allocate_nothing() {
  // A start builds the settings path: a counter that misses it would prove nothing below.
  const std::size_t before_start = allocation_count;
  start_module();
  if (allocation_count == before_start) {
    std::fprintf(stderr, "pinnix_bench: the module's allocations are not counted\n");
    return false;
  }
  const ModuleEntryPoints& e = entry();
  WindowMessage other{0, 0x0200};
  WindowMessage press{0, 0x0201};
  const std::size_t before = allocation_count;
  for (int i = 0; i < 1000; ++i) {
    e.on_wndproc(&other);
    e.on_onet(0, "m 3");
    e.on_wndproc(&press);
    e.on_onet(0, "m 3");
    e.on_wndproc(&press);
    e.on_onet(0, "m 2");
    e.on_wndproc(&press);
    e.on_onet(0, nullptr);
    e.on_client(1);
    e.on_client(DISARMING_CLIENT_CODE);
  }
  const std::size_t allocations = allocation_count - before;
  take_cancellations();
  std::printf("per-call allocations: %zu\n", allocations);
  return allocations == 0;
}

bool set_up(std::string& error) {
  // A folder of its own, though nothing is written: the module is never stopped.
  bench_state.folder = fs::temp_directory_path() / ("pinnix-bench-" + std::to_string(getpid()));
  fs::create_directories(bench_state.folder);
  bench_state.host.emplace(bench_state.folder.string(), CallRecorder::Keep::counts);
  if (!bench_state.module.load(LoadedModule::default_path(), error)) return false;

  const std::string empty_path = host_os::executable_folder() + "empty_module.so";
  bench_state.empty_library = host_os::library_open(empty_path, error);
  if (bench_state.empty_library == nullptr) return false;
  bench_state.empty_call =
      reinterpret_cast<EmptyCall>(host_os::library_symbol(bench_state.empty_library, "empty_call"));
  bench_state.empty_line =
      reinterpret_cast<EmptyLine>(host_os::library_symbol(bench_state.empty_library, "empty_line"));
  if (bench_state.empty_call == nullptr || bench_state.empty_line == nullptr) {
    error = empty_path + " lacks empty_call or empty_line";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::string error;
  int status = 0;
  if (!set_up(error)) {
    std::fprintf(stderr, "pinnix_bench: %s\n", error.c_str());
    status = 1;
  } else if (!per_call_paths_allocate_nothing()) {
    std::fprintf(stderr,
                 "pinnix_bench: the per-call paths allocate, or allocations are not seen\n");
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  bench_state.module.unload();
  if (bench_state.empty_library != nullptr) host_os::library_close(bench_state.empty_library);
  bench_state.host.reset();
  std::error_code ignored;
  if (!bench_state.folder.empty()) fs::remove_all(bench_state.folder, ignored);
  return status;
}
