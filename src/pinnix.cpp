/*
 * Routes the host's calls into the module. Module events start, stop, activate, deactivate or
 * describe it; window messages, outbound lines and client events go to the click filter; typed
 * commands go to the settings toggle. Start stores the module identifier, clears the pending click
 * and loads the settings, which also asks the host to enable or disable the module. Stop writes
 * the setting back.
 */
#include "pinnix.h"

#include "click_filter.h"
#include "memory.h"
#include "settings.h"
#include "version.h"

// Constant-initialized, so no code runs at load, and reset_module_state returns it to this state.
constinit ModuleState module_state{};

namespace {

constexpr const char* DESCRIPTION[] = {
    "PNX: Pinnix - Version " PINNIX_SHORT_VERSION,
    "PNX: Attempts to disable mouse-based movement for those who try to click on random "
    "passersby.",
    "PNX: @pnx-auto toggles autoenable.",
};

void start_module(const ModuleStartInfo* info) noexcept {
  // A well-behaved host always passes the record; without one the start still
  // happens, under identifier 0, rather than crashing the client.
  module_state.module_id = info != nullptr ? info->module_id : 0;
  module_state.click_pending = false;
  load_settings();
}

}  // namespace

void reset_module_state() noexcept {
  platform::release(module_state.settings_path);
  // Released first, because the assignment below overwrites the only pointer to the path.
  module_state = ModuleState{};
}

int on_module(unsigned code, void* data) {
  switch (code) {
    case MODULE_START:
      start_module(static_cast<const ModuleStartInfo*>(data));
      break;
    case MODULE_STOP:
      save_settings();
      break;
    case MODULE_ACTIVATE:
      module_state.active = HOST_TRUE;
      break;
    case MODULE_DEACTIVATE:
      module_state.active = HOST_FALSE;
      break;
    case MODULE_DESCRIBE:
      for (const char* line : DESCRIPTION) f2_speak(line);
      break;
    default:
      break;
  }
  return 0;
}

int on_client(int code) {
  click_filter_client(code);
  return 0;
}

int on_wndproc(WindowMessage* message) {
  if (message != nullptr) click_filter_message(message->message);
  return 0;
}

int on_world() {
  return 0;
}

int on_command(int count, char** words) {
  return settings_command(count, words);
}

void on_inet() {}

void on_onet(int /*unused*/, const char* line) {
  click_filter_line(line);
}
