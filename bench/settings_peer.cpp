// The peer figure for the settings benchmarks: the module's start and stop on Windows, where
// the settings go through kernel32's private-profile functions, with the same files as the
// Linux benchmark; and the cost of loading the module, starting and stopping it and unloading
// it again, against the floor DLL (the smallest DLL of the same shape) doing the same.
// Google Benchmark has no Windows build here, so this times plain loops with
// QueryPerformanceCounter and prints one line per case:
//   <case> <median ns per iteration> <fastest round, ns> <rounds> <iterations per round>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "furn2_host.h"
#include "host_os.h"
#include "loaded_module.h"
#include "settings_files.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROUNDS = 5;
constexpr double ROUND_SECONDS = 0.1;

std::string module_folder;  // what f2_modroot answers

const char* host_modroot(void*, std::int32_t) {
  return module_folder.c_str();
}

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

bool run_load_case(const fs::path& folder) {
  module_folder = folder.string();
  const std::string module = LoadedModule::default_path();
  const std::string floor = host_os::executable_folder() + "pinnix_floor.dll";
  bool loaded = true;
  const auto [module_timing, floor_timing] =
      measure_alternating([&] { loaded = load_start_stop_unload(module.c_str()) && loaded; },
                          [&] { loaded = load_start_stop_unload(floor.c_str()) && loaded; });
  if (!loaded) {
    std::fprintf(stderr, "settings_peer: cannot load %s or %s\n", module.c_str(), floor.c_str());
    return false;
  }
  print_timing("load_start_stop_module", module_timing);
  print_timing("load_start_stop_floor", floor_timing);
  return true;
}

// `toggle` flips the setting between start and stop, so every stop has a change to write.
bool run_case(const ModuleEntryPoints& entry, const char* name, const fs::path& folder,
              bool toggle) {
  module_folder = folder.string();
  const fs::path file = folder / "PNX.ini";
  const std::string before = bench::read_file(file);
  std::string word = "pnx-auto";
  char* words[] = {word.data(), nullptr};
  ModuleStartInfo info{7};
  const Timing timing = measure([&] {
    entry.on_module(MODULE_START, &info);
    if (toggle) entry.on_command(1, words);
    entry.on_module(MODULE_STOP, nullptr);
  });
  print_timing(name, timing);
  const std::string after = bench::read_file(file);
  bench::write_file(file, before);
  if (after.size() != before.size() || (!toggle && after != before)) {
    std::fprintf(stderr, "settings_peer: %s changed the settings file unexpectedly\n", name);
    return false;
  }
  return true;
}

}  // namespace

int main() {
  Furn2Handlers handlers{nullptr, host_modroot, nullptr, nullptr, nullptr};
  furn2_set_handlers(&handlers);
  LoadedModule module;
  std::string error;
  if (!module.load(LoadedModule::default_path(), error)) {
    std::fprintf(stderr, "settings_peer: %s\n", error.c_str());
    return 1;
  }

  const fs::path root =
      fs::temp_directory_path() / ("pinnix-peer-" + std::to_string(GetCurrentProcessId()));
  const fs::path small = root / "small";
  const fs::path large = root / "large";
  fs::create_directories(small);
  fs::create_directories(large);
  bench::write_file(small / "PNX.ini", bench::small_settings_file());
  bench::write_file(large / "PNX.ini", bench::large_settings_file());

  const ModuleEntryPoints& entry = module.entry();
  bool ok = run_case(entry, "start_stop_small", small, false) &&
            run_case(entry, "start_stop_large", large, false) &&
            run_case(entry, "start_toggle_stop_small", small, true) &&
            run_case(entry, "start_toggle_stop_large", large, true);
  module.unload();
  ok = ok && run_load_case(small);

  furn2_set_handlers(nullptr);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return ok ? 0 : 1;
}
