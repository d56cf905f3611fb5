// The paths the host calls for every window message, client event and outbound
// line must not allocate. This program replaces malloc and friends, which the
// loaded module binds to as well, and counts the calls made around each path; it
// can also refuse the module's own allocations, to show what the module does
// when memory is short.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "module_harness.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
bool counting = false;
int allocations = 0;
bool refusing_the_modules = false;

void note_allocation() {
  if (counting) ++allocations;
}

// Whether the code at `address` is the loaded module's, not this program's or a library's.
bool is_in_module(void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "Pinnix.so") != nullptr;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  note_allocation();
  if (refusing_the_modules && is_in_module(__builtin_return_address(0))) return nullptr;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  note_allocation();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  __libc_free(pointer);
}
}

void* operator new(std::size_t size) {
  note_allocation();
  if (void* pointer = __libc_malloc(size)) return pointer;
  throw std::bad_alloc();
}
void operator delete(void* pointer) noexcept {
  __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  __libc_free(pointer);
}

namespace {

using AllocationTest = ModuleTest;

template <typename Call>
int allocations_during(Call call) {
  allocations = 0;
  counting = true;
  call();
  counting = false;
  return allocations;
}

TEST_F(AllocationTest, CountingSeesTheModulesAllocations) {
  // The start builds the settings path, so a blind counter would show here.
  EXPECT_GT(allocations_during([&] { start(1); }), 0);
}

TEST_F(AllocationTest, PerMessageAndPerLinePathsDoNotAllocate) {
  start(1);
  WindowMessage other{0, 0x0200};
  WindowMessage press_message{0, 0x0201};
  const auto& entry = module.entry();
  struct Case {
    const char* name;
    bool active;
    bool armed;
    void (*call)(const ModuleEntryPoints&, WindowMessage*, WindowMessage*);
  };
  const Case cases[] = {
      {"other message", true, false, [](auto& e, auto* o, auto*) { e.on_wndproc(o); }},
      {"press while inactive", false, false, [](auto& e, auto*, auto* p) { e.on_wndproc(p); }},
      {"press while active", true, false, [](auto& e, auto*, auto* p) { e.on_wndproc(p); }},
      {"press while armed", true, true, [](auto& e, auto*, auto* p) { e.on_wndproc(p); }},
      {"line while unarmed", true, false, [](auto& e, auto*, auto*) { e.on_onet(0, "m 1"); }},
      {"movement line while armed", true, true, [](auto& e, auto*, auto*) { e.on_onet(0, "m 9"); }},
      {"other line while armed", true, true,
       [](auto& e, auto*, auto*) { e.on_onet(0, "wh someone hello there"); }},
      {"null line while armed", true, true, [](auto& e, auto*, auto*) { e.on_onet(0, nullptr); }},
      {"client event 6", true, true, [](auto& e, auto*, auto*) { e.on_client(6); }},
      {"other client event", true, false, [](auto& e, auto*, auto*) { e.on_client(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.active ? activate() : deactivate();
    if (c.armed) press();
    take_calls();
    EXPECT_EQ(allocations_during([&] { c.call(entry, &other, &press_message); }), 0);
    send("flush");  // disarm for the next case
  }
}

TEST_F(AllocationTest, WithoutMemoryForThePathTheSettingIsOffAndTheStopWritesNothing) {
  const std::filesystem::path file = temp_folder_path / "PNX.ini";
  const std::string stored = "[Main]\r\nAutoActivate=1\r\n";
  ASSERT_TRUE(write_file(file, stored));
  refusing_the_modules = true;
  start(1);
  command({"pnx-auto"});
  stop();
  refusing_the_modules = false;
  EXPECT_EQ(take_calls(), (std::vector<HostCall>{modroot_call(1), modenable_call(1, 0),
                                                 speak_call("PNX: AutoEnable turned ON")}));
  EXPECT_EQ(read_file(file), stored);

  // With memory back, the next start finds the file again.
  start(1);
  EXPECT_EQ(take_calls(), (std::vector<HostCall>{modroot_call(1), modenable_call(1, -1)}));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
