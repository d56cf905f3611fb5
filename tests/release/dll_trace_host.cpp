// Loads a module DLL for a trace of the calls it makes: Wine's relay trace shows its calls into
// Windows, and this program's own furn2 services note its calls into the host. The trace
// reader, dll_trace.py, tells the runs of the DLL's entry point apart by the trace's marks, and
// the module's calls into Windows by their return addresses. Each call of a service is
// written on stdout as it arrives, "furn2 service f2_speak called during LoadLibraryA", with
// the phase of this program it came in: LoadLibraryA, CreateThread, ExitThread, FreeLibrary and
// ExitProcess, where only the loader runs the DLL's code (its entry point, for the thread's
// start and end in the middle two), and session, where this program uses the module, plus
// loaded and freed between them.
//
// usage: dll_trace_host DLL free|session|exit FOLDER
//   free     loads the DLL, starts a thread that ends at once, and frees the DLL
//   session  the same, but starts the module (its folder FOLDER), toggles the setting and
//            stops it before the DLL is freed
//   exit     the same session, then ends the process without freeing the DLL
// Prints where its own image is, first (its notes' calls into Windows return there, which
// tells them from the DLL's), the address the DLL was loaded at, and the thread it started:
// the game client starts threads of its own while the module is loaded, and the loader calls
// the entry point on each as it starts and ends.
//
// Like load_cycle_test, a plain program that answers the services itself, without the host's
// recorder and the C++ library it brings: the process the DLL is traced in then holds no other
// runtime's threads, handlers or allocations at load, free and exit.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "furn2.h"
#include "furn2_services.h"
#include "module_use_windows.h"

namespace {

const char* module_folder = "";
const char* phase = "start";

// Straight to the handle, a line at a time: during ExitProcess the DLLs are detached after
// the C runtime's last flush of its buffers.
void write_out(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

void note(const char* service) {
  char line[128];
  std::snprintf(line, sizeof line, "furn2 service %s called during %s\n", service, phase);
  write_out(line);
}

const char* answer_folder(void*, std::int32_t) {
  note("f2_modroot");
  return module_folder;
}

void note_modenable(void*, std::int32_t, std::int32_t) {
  note("f2_modenable");
}

void note_speak(void*, const char*) {
  note("f2_speak");
}

void note_cancelline(void*) {
  note("f2_cancelline");
}

// The loader has called the entry point for the thread's start when this runs, and calls it
// for its end when this returns.
DWORD WINAPI end_at_once(void*) {
  phase = "ExitThread";
  return 0;
}

// Starts a thread and waits for its end; false when it cannot.
bool start_and_end_a_thread() {
  phase = "CreateThread";
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, end_at_once, nullptr, 0, &id);
  if (thread == nullptr) return false;
  const bool ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(thread);
  phase = "loaded";
  char line[64];
  std::snprintf(line, sizeof line, "thread %04lx started and ended\n", id);
  write_out(line);
  return ended;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc == 4 ? argv[2] : "";
  if (std::strcmp(mode, "free") != 0 && std::strcmp(mode, "session") != 0 &&
      std::strcmp(mode, "exit") != 0) {
    std::fprintf(stderr, "usage: dll_trace_host DLL free|session|exit FOLDER\n");
    return 2;
  }
  module_folder = argv[3];
  char line[64];
  const auto* self = reinterpret_cast<const unsigned char*>(GetModuleHandleA(nullptr));
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
      self + reinterpret_cast<const IMAGE_DOS_HEADER*>(self)->e_lfanew);
  std::snprintf(line, sizeof line, "trace host image at %p, %lu bytes\n",
                static_cast<const void*>(self), headers->OptionalHeader.SizeOfImage);
  write_out(line);
  const Furn2Handlers handlers{nullptr, answer_folder, note_modenable, note_speak, note_cancelline};
  furn2_set_handlers(&handlers);

  phase = "LoadLibraryA";
  HMODULE module = LoadLibraryA(argv[1]);
  phase = "loaded";
  if (module == nullptr) {
    std::printf("cannot load %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  std::snprintf(line, sizeof line, "loaded at %p\n", static_cast<void*>(module));
  write_out(line);
  if (!start_and_end_a_thread()) {
    std::printf("cannot start a thread: error %lu\n", GetLastError());
    return 1;
  }
  if (std::strcmp(mode, "free") != 0) {
    phase = "session";
    if (!use_module(module)) return 1;
    phase = "loaded";
  }
  if (std::strcmp(mode, "exit") == 0) {
    phase = "ExitProcess";
    ExitProcess(0);
  }
  phase = "FreeLibrary";
  const BOOL freed = FreeLibrary(module);
  phase = "freed";
  return freed ? 0 : 1;
}
