/* The smallest host there is, in plain C: it defines the four services itself and loads
   the module with dlopen(RTLD_NOW), which must bind them from this program and nothing
   else of the project (so not the C++ host's recorder). It then asks for the description
   and checks the three lines. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int spoken;
static int cancelled;

const char* f2_modroot(int32_t module_id) {
  (void)module_id;
  return ".";
}
void f2_modenable(int32_t module_id, int32_t enable) {
  (void)module_id;
  (void)enable;
}
void f2_speak(const char* text) {
  if (strncmp(text, "PNX: ", 5) == 0) ++spoken;
}
void f2_cancelline(void) {
  ++cancelled;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  int (*on_module)(unsigned, void*) = (int (*)(unsigned, void*))dlsym(module, "on_module");
  void (*on_onet)(int, const char*) = (void (*)(int, const char*))dlsym(module, "on_onet");
  if (on_module == NULL || on_onet == NULL) return 1;
  on_module(4, NULL);
  on_onet(0, "m 1");
  printf("%d lines spoken, %d lines cancelled\n", spoken, cancelled);
  dlclose(module);
  return spoken == 3 && cancelled == 0 ? 0 : 1;
}
