// The parts of the platform seam that read the same on every system.
#include "app/platform/platform.h"
#include "engine/process.h"

namespace qorl::platform {

void open_link(const std::string& url) {
  try {
    nimbret::SpawnOptions options;
    options.in = options.out = options.err = nimbret::Stream::discard;
    auto child = nimbret::Child::start({open_command(), url}, options);
    // The opener hands the link over and ends; one that lingers is left to the reaper.
    child.wait_for(10);
  } catch (const nimbret::SpawnError&) {
  }
}

}  // namespace qorl::platform
