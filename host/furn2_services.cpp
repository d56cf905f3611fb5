// Defines the services themselves. On Windows this is furn2.dll, the library the
// module imports them from; elsewhere it is linked into the program that loads
// the module, which exports them for the module to bind to.
#define FURN2_HOST_BUILD
#if defined(_WIN32)
#define FURN2_API __declspec(dllexport)
#endif

#include "furn2_services.h"

#include "../src/furn2.h"

namespace {

Furn2Handlers installed{};

}  // namespace

void furn2_set_handlers(const Furn2Handlers* handlers) {
  installed = handlers != nullptr ? *handlers : Furn2Handlers{};
}

const char* FURN2_CALL f2_modroot(std::int32_t module_id) {
  return installed.modroot != nullptr ? installed.modroot(installed.context, module_id) : nullptr;
}

void FURN2_CALL f2_modenable(std::int32_t module_id, std::int32_t enable) {
  if (installed.modenable != nullptr) installed.modenable(installed.context, module_id, enable);
}

void FURN2_CALL f2_speak(const char* text) {
  if (installed.speak != nullptr) installed.speak(installed.context, text);
}

void FURN2_CALL f2_cancelline() {
  if (installed.cancelline != nullptr) installed.cancelline(installed.context);
}
