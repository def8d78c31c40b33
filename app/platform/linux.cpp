// Linux: links open with xdg-open, the administrator prompt is polkit's pkexec,
// and the rule file belongs to group root.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app/platform/platform.h"
#include "engine/process.h"

namespace qorl::platform {

void open_link(const std::string& url) {
  try {
    nimbret::SpawnOptions options;
    options.in = nimbret::Stream::discard;
    options.out = nimbret::Stream::discard;
    options.err = nimbret::Stream::discard;
    auto child = nimbret::Child::start({open_command(), url}, options);
    // xdg-open hands the link over and ends; one that lingers is left to the reaper.
    child.wait_for(10);
  } catch (const nimbret::SpawnError&) {
  }
}

std::vector<std::string> admin_argv(const std::string& shell_command) {
  return {"pkexec", "/bin/sh", "-c", shell_command};
}

const char* sudoers_group() { return "root"; }

const char* open_command() { return "xdg-open"; }

std::string own_executable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size())
    throw std::runtime_error(std::string("readlink /proc/self/exe: ") + strerror(errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace qorl::platform
