// What a host pays to load the module for a session and let it go again: LoadLibrary, start,
// stop and FreeLibrary, against the floor DLL (the smallest DLL of the same shape) doing the
// same, with a small PNX.ini read and written through kernel32. Google Benchmark has no
// Windows build here, so this times plain loops with QueryPerformanceCounter and prints one
// line per case:
//   <case> <median ns per iteration> <fastest round, ns> <rounds> <iterations per round>
// Usage: load_cost [ROUNDS [ROUND_SECONDS]], by default 5 rounds of 0.1 s each. Under the
// 32-bit emulation one iteration takes milliseconds, and a run affords more and longer rounds.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "call_recorder.h"
#include "host_os.h"
#include "loaded_module.h"

namespace {

namespace fs = std::filesystem;

struct RoundPlan {
  int rounds = 5;
  double round_seconds = 0.1;
};

double seconds_now() {
  static const double ticks_per_second = [] {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / ticks_per_second;
}

struct Timing {
  double median_ns = 0;
  double fastest_ns = 0;
  long long iterations = 0;
};

template <typename Operation>
double seconds_for(Operation& operation, long long iterations) {
  const double begin = seconds_now();
  for (long long i = 0; i < iterations; ++i) operation();
  return seconds_now() - begin;
}

// How many iterations fill a round. The first run of an operation is left out of the count:
// it pays for what later runs find done (caches; under the emulation, the translation of code
// met for the first time), and would make the rounds far shorter than planned.
template <typename Operation>
long long iterations_per_round(Operation& operation, double round_seconds) {
  seconds_for(operation, 1);
  long long iterations = 1;
  double seconds = seconds_for(operation, iterations);
  while (seconds < round_seconds / 10) {
    iterations *= 2;
    seconds = seconds_for(operation, iterations);
  }
  return static_cast<long long>(
      std::ceil(static_cast<double>(iterations) * round_seconds / seconds));
}

Timing summary(std::vector<double> per_iteration_ns, long long iterations) {
  std::sort(per_iteration_ns.begin(), per_iteration_ns.end());
  return {per_iteration_ns[per_iteration_ns.size() / 2], per_iteration_ns.front(), iterations};
}

// Times `first` and `second` in alternating rounds of the same number of iterations, so that a
// busy spell of the machine lands on both alike.
template <typename First, typename Second>
std::pair<Timing, Timing> measure_alternating(First first, Second second, const RoundPlan& plan) {
  seconds_for(second, 1);
  const long long iterations = iterations_per_round(first, plan.round_seconds);
  std::vector<double> first_ns, second_ns;
  for (int round = 0; round < plan.rounds; ++round) {
    first_ns.push_back(seconds_for(first, iterations) * 1e9 / static_cast<double>(iterations));
    second_ns.push_back(seconds_for(second, iterations) * 1e9 / static_cast<double>(iterations));
  }
  return {summary(first_ns, iterations), summary(second_ns, iterations)};
}

void print_timing(const char* name, const Timing& timing, const RoundPlan& plan) {
  std::printf("%s %.0f %.0f %d %lld\n", name, timing.median_ns, timing.fastest_ns, plan.rounds,
              timing.iterations);
  std::fflush(stdout);
}

// LoadLibrary, start, stop, FreeLibrary, as a host that loads the module for one session.
bool load_start_stop_unload(const char* path) {
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) return false;
  using OnModule = int(FURN2_CALL*)(unsigned, void*);
  const auto on_module = reinterpret_cast<OnModule>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "on_module")));
  ModuleStartInfo info{7};
  if (on_module != nullptr) {
    on_module(MODULE_START, &info);
    on_module(MODULE_STOP, nullptr);
  }
  return FreeLibrary(library) != 0 && on_module != nullptr;
}

// Both DLLs alike, in alternating rounds.
bool run_load_case(const RoundPlan& plan) {
  const std::string module = LoadedModule::default_path();
  const std::string floor = host_os::executable_folder() + "pinnix_floor.dll";
  bool loaded = true;
  const auto [module_timing, floor_timing] =
      measure_alternating([&] { loaded = load_start_stop_unload(module.c_str()) && loaded; },
                          [&] { loaded = load_start_stop_unload(floor.c_str()) && loaded; }, plan);
  if (!loaded) {
    std::fprintf(stderr, "load_cost: cannot load %s or %s\n", module.c_str(), floor.c_str());
    return false;
  }
  print_timing("load_start_stop_module", module_timing, plan);
  print_timing("load_start_stop_floor", floor_timing, plan);
  return true;
}

// Reads [ROUNDS [ROUND_SECONDS]] from the command line; false for anything else.
bool read_plan(int argc, char** argv, RoundPlan& plan) {
  char* end = nullptr;
  if (argc > 1) {
    const long rounds = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || rounds < 1 || rounds > 1000) return false;
    plan.rounds = static_cast<int>(rounds);
  }
  if (argc > 2) {
    plan.round_seconds = std::strtod(argv[2], &end);
    if (*end != '\0' || !(plan.round_seconds > 0 && plan.round_seconds <= 60)) return false;
  }
  return argc <= 3;
}

}  // namespace

int main(int argc, char** argv) {
  RoundPlan plan;
  if (!read_plan(argc, argv, plan)) {
    std::fprintf(stderr, "usage: load_cost [ROUNDS (1-1000) [ROUND_SECONDS (up to 60)]]\n");
    return 2;
  }
  // What a user's PNX.ini holds after the module's first stop.
  const fs::path folder =
      fs::temp_directory_path() / ("pinnix-load-cost-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  std::ofstream(folder / "PNX.ini", std::ios::binary) << "[Main]\r\nAutoActivate=0\r\n";
  bool ok = false;
  {
    // Counts the calls only: keeping them would put the host's work in the figures.
    CallRecorder host(host_os::system_path(folder), CallRecorder::Keep::counts);
    ok = run_load_case(plan);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
