// Builds without a window toolkit (QORL_WINDOW=OFF): everything else of the
// launcher works, and asking for the window is an error.
#include <stdexcept>

#include "app/platform/window.h"

namespace qorl::platform {

void run_window(const WindowOptions&, const WindowHooks&) {
  throw std::runtime_error("this build has no window (configured with QORL_WINDOW=OFF)");
}

}  // namespace qorl::platform
