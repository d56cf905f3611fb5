// What a host pays to load the module for a session and let it go again: LoadLibrary, start,
// stop and FreeLibrary, against the floor DLL (the smallest DLL of the same shape) doing the
// same, with a small PNX.ini read and written through kernel32. Google Benchmark has no
// Windows build here, so this times plain loops with QueryPerformanceCounter and prints one
// line per case:
//   <case> <median ns per iteration> <fastest round, ns> <rounds> <iterations per round>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

constexpr int ROUNDS = 5;
constexpr double ROUND_SECONDS = 0.1;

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

// Finds how many iterations fill a round, then times ROUNDS rounds of that many.
template <typename Operation>
Timing measure(Operation operation) {
  long long iterations = 1;
  double seconds = seconds_for(operation, iterations);  // also warms the caches
  while (seconds < ROUND_SECONDS / 10) {
    iterations *= 2;
    seconds = seconds_for(operation, iterations);
  }
  iterations =
      static_cast<long long>(std::ceil(static_cast<double>(iterations) * ROUND_SECONDS / seconds));
  std::vector<double> per_iteration;
  for (int round = 0; round < ROUNDS; ++round) {
    per_iteration.push_back(seconds_for(operation, iterations) * 1e9 /
                            static_cast<double>(iterations));
  }
  std::sort(per_iteration.begin(), per_iteration.end());
  return {per_iteration[per_iteration.size() / 2], per_iteration.front(), iterations};
}

// Times `first` and `second` in alternating rounds of the same length, so that a busy spell of
// the machine lands on both alike.
template <typename First, typename Second>
std::pair<Timing, Timing> measure_alternating(First first, Second second) {
  const long long iterations = measure(first).iterations;
  std::vector<double> first_ns, second_ns;
  for (int round = 0; round < ROUNDS; ++round) {
    first_ns.push_back(seconds_for(first, iterations) * 1e9 / static_cast<double>(iterations));
    second_ns.push_back(seconds_for(second, iterations) * 1e9 / static_cast<double>(iterations));
  }
  std::sort(first_ns.begin(), first_ns.end());
  std::sort(second_ns.begin(), second_ns.end());
  return {{first_ns[ROUNDS / 2], first_ns.front(), iterations},
          {second_ns[ROUNDS / 2], second_ns.front(), iterations}};
}

void print_timing(const char* name, const Timing& timing) {
  std::printf("%s %.0f %.0f %d %lld\n", name, timing.median_ns, timing.fastest_ns, ROUNDS,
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
bool run_load_case() {
  const std::string module = LoadedModule::default_path();
  const std::string floor = host_os::executable_folder() + "pinnix_floor.dll";
  bool loaded = true;
  const auto [module_timing, floor_timing] =
      measure_alternating([&] { loaded = load_start_stop_unload(module.c_str()) && loaded; },
                          [&] { loaded = load_start_stop_unload(floor.c_str()) && loaded; });
  if (!loaded) {
    std::fprintf(stderr, "load_cost: cannot load %s or %s\n", module.c_str(), floor.c_str());
    return false;
  }
  print_timing("load_start_stop_module", module_timing);
  print_timing("load_start_stop_floor", floor_timing);
  return true;
}

}  // namespace

int main() {
  // What a user's PNX.ini holds after the module's first stop.
  const fs::path folder =
      fs::temp_directory_path() / ("pinnix-load-cost-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  std::ofstream(folder / "PNX.ini", std::ios::binary) << "[Main]\r\nAutoActivate=0\r\n";
  bool ok = false;
  {
    // Counts the calls only: keeping them would put the host's work in the figures.
    CallRecorder host(folder.string(), CallRecorder::Keep::counts);
    ok = run_load_case();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
