// The module as a guest in the host's process: loading, using and unloading it again and
// again leaves nothing behind, and it installs nothing that sees the process's exceptions.
//
// A program of its own, without GoogleTest, the C++ library and so the host's recorder: their
// threading runtime registers an exception handler of its own in the process, and allocates.
//
// usage: load_cycle_test [MODULE.dll]   (default: Pinnix.dll beside this program)
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "furn2.h"
#include "furn2_services.h"
#include "module_use_windows.h"

namespace {

constexpr int CYCLES = 100;

// What a module could leave behind: the next TLS slot and handle value the process would
// hand out (both the lowest free one), and the heap bytes in use over all its heaps.
struct Footprint {
  DWORD next_tls_slot;
  std::uintptr_t next_handle;
  std::size_t heap_bytes;
};

std::size_t heap_bytes_in_use() {
  HANDLE heaps[256];
  const DWORD count = GetProcessHeaps(256, heaps);
  std::size_t total = 0;
  for (DWORD i = 0; i < count && i < 256; ++i) {
    if (!HeapLock(heaps[i])) continue;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
    }
    HeapUnlock(heaps[i]);
  }
  return total;
}

Footprint footprint() {
  const DWORD slot = TlsAlloc();
  TlsFree(slot);
  HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(handle);
  return {slot, reinterpret_cast<std::uintptr_t>(handle), heap_bytes_in_use()};
}

// The services answer from fixed storage, so that the host's side allocates nothing.
char module_folder[MAX_PATH];
char module_path[MAX_PATH];

const char* answer_folder(void*, std::int32_t) {
  return module_folder;
}

bool cycle() {
  HMODULE module = LoadLibraryA(module_path);
  if (module == nullptr) return false;
  const bool used = use_module(module);
  return FreeLibrary(module) != 0 && used;
}

bool leaves_nothing_behind() {
  // Two cycles first: the first creates PNX.ini, and from the second on the loader's and
  // kernel32's caches hold what they keep for good.
  if (!cycle() || !cycle()) {
    std::printf("FAIL: cannot load and use %s\n", module_path);
    return false;
  }
  const Footprint before = footprint();
  bool all_cycles = true;
  for (int i = 0; i < CYCLES; ++i) all_cycles = cycle() && all_cycles;
  const Footprint after = footprint();
  std::printf(
      "%d cycles of load, start, toggle, stop, unload: next TLS slot %lu -> %lu, "
      "next handle %#zx -> %#zx, heap bytes in use %zu -> %zu\n",
      CYCLES, before.next_tls_slot, after.next_tls_slot,
      static_cast<std::size_t>(before.next_handle), static_cast<std::size_t>(after.next_handle),
      before.heap_bytes, after.heap_bytes);
  const bool unchanged = before.next_tls_slot == after.next_tls_slot &&
                         before.next_handle == after.next_handle &&
                         before.heap_bytes == after.heap_bytes;
  if (!all_cycles) std::printf("FAIL: a cycle failed\n");
  if (!unchanged) std::printf("FAIL: the cycles left something behind\n");
  return all_cycles && unchanged;
}

// Continuable exceptions a host may raise: one of its own, and the one that names a thread
// for a debugger (which threading runtimes like to catch on everyone's behalf).
constexpr DWORD HOST_EXCEPTIONS[] = {0xE0504E58, 0x406D1388};
DWORD expected_exception = 0;
int exceptions_seen = 0;

LONG CALLBACK count_host_exception(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != expected_exception) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  ++exceptions_seen;
  return EXCEPTION_CONTINUE_EXECUTION;
}

bool host_exceptions_reach_the_hosts_handler() {
  HMODULE module = LoadLibraryA(module_path);
  if (module == nullptr || !use_module(module)) {
    std::printf("FAIL: cannot load and use %s\n", module_path);
    return false;
  }
  // Registered last, after the module's start: a handler the module installed comes first.
  PVOID handler = AddVectoredExceptionHandler(0, count_host_exception);
  bool all_seen = handler != nullptr;
  for (DWORD code : HOST_EXCEPTIONS) {
    expected_exception = code;
    exceptions_seen = 0;
    RaiseException(code, 0, 0, nullptr);
    std::printf(
        "exception %#lx raised with the module loaded: the host's last vectored handler "
        "saw it %d times\n",
        code, exceptions_seen);
    all_seen = all_seen && exceptions_seen == 1;
  }
  if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
  FreeLibrary(module);
  if (!all_seen) std::printf("FAIL: the module took an exception meant for the host\n");
  return all_seen;
}

}  // namespace

int main(int argc, char** argv) {
  char own_path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, own_path, MAX_PATH);
  if (argc > 1) {
    std::snprintf(module_path, sizeof module_path, "%s", argv[1]);
  } else if (length > 0 && length < MAX_PATH) {
    char* slash = std::strrchr(own_path, '\\');
    if (slash != nullptr) slash[1] = '\0';
    std::snprintf(module_path, sizeof module_path, "%sPinnix.dll", own_path);
  }
  char temp[MAX_PATH];
  if (GetTempPathA(MAX_PATH, temp) == 0) return 1;
  std::snprintf(module_folder, sizeof module_folder, "%spinnix-load-cycle-%lu", temp,
                GetCurrentProcessId());
  CreateDirectoryA(module_folder, nullptr);
  const Furn2Handlers handlers{nullptr, answer_folder, nullptr, nullptr, nullptr};
  furn2_set_handlers(&handlers);

  const bool passed = leaves_nothing_behind() & host_exceptions_reach_the_hosts_handler();

  char settings_file[MAX_PATH + 16];
  std::snprintf(settings_file, sizeof settings_file, "%s\\PNX.ini", module_folder);
  DeleteFileA(settings_file);
  RemoveDirectoryA(module_folder);
  std::printf("%s: %s\n", module_path, passed ? "passed" : "FAILED");
  return passed ? 0 : 1;
}
