// The shared library's unload: dlclose runs this, and so does the end of the process, where
// giving back the settings path is harmless.
#include "pinnix.h"

namespace {

[[gnu::destructor]] void release_at_unload() {
  reset_module_state();
}

}  // namespace
