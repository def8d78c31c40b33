// The parts of the platform seam that read the same on every system.
#include "app/platform/platform.h"

#include <limits.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "engine/process.h"

namespace qorl::platform {
namespace {

std::optional<std::string> home_of(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      entry.pw_dir != nullptr && *entry.pw_dir != '\0')
    return std::string(entry.pw_dir);
  return std::nullopt;
}

// A plain decimal user id, nothing around it.
std::optional<uid_t> parse_uid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view view(text);
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  if (value > static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

std::string data_home_for(unsigned euid, const char* sudo_uid, const char* home) {
  // Only root speaks for another user; an ordinary process keeps its own data whatever
  // its environment says.
  if (euid == 0) {
    if (const auto uid = parse_uid(sudo_uid); uid && *uid != 0) {
      if (auto dir = home_of(*uid)) return *dir;
    }
  }
  if (home != nullptr && *home != '\0') return home;
  return home_of(::getuid()).value_or("/");
}

std::string data_home() {
  return data_home_for(::geteuid(), std::getenv("SUDO_UID"), std::getenv("HOME"));
}

void open_link(const std::string& url, double wait_seconds, const char* as_user) {
  try {
    nimbret::Child child;
    if (as_user && *as_user) {
      // sudo keeps the terminal, where it may have to ask for a password.
      child = nimbret::Child::start({"sudo", "-u", as_user, open_command(), url});
    } else {
      nimbret::SpawnOptions quiet;
      quiet.in = quiet.out = quiet.err = nimbret::Stream::discard;
      child = nimbret::Child::start({open_command(), url}, quiet);
    }
    // The opener hands the link over and ends; one that lingers is left to the reaper.
    if (wait_seconds > 0) child.wait_for(wait_seconds);
  } catch (const std::exception&) {
  }
}

rlim_t raised_soft_limit(rlim_t soft, rlim_t hard, rlim_t ceiling) {
  return std::max(soft, std::min(hard, ceiling));
}

void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = raised_soft_limit(limit.rlim_cur, limit.rlim_max, descriptor_ceiling());
  if (wanted == limit.rlim_cur) return;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
#if defined(OPEN_MAX)
  // The value setrlimit(2) on macOS names as always accepted.
  limit.rlim_cur = raised_soft_limit(limit.rlim_cur, limit.rlim_max, OPEN_MAX);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

}  // namespace qorl::platform
