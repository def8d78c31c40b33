// The state directory's private files as the service reads them: the session file
// (whose record is then written again in its one-line form and read back the same)
// and settings.json (the assistant's key).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/account/session_file.h"
#include "app/assistant/assistant_key.h"

namespace {

// One private directory for the whole run, removed at exit.
const std::string& state_dir() {
  static const std::string dir = [] {
    // In memory where there is such a place: every write of a session file is synced.
    std::string path = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/qorl-fuzz-XXXXXX"
                                                        : "/tmp/qorl-fuzz-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) __builtin_trap();
    std::atexit([] {
      qorl::remove_private_file(state_dir(), "session.json");
      qorl::remove_private_file(state_dir(), "settings.json");
      ::rmdir(state_dir().c_str());
    });
    return path;
  }();
  return dir;
}

void put(const char* name, const uint8_t* data, size_t size) {
  const std::string path = state_dir() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) __builtin_trap();
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  put("session.json", data, size);
  if (const auto record = qorl::read_session(state_dir())) {
    const std::string text = qorl::session_text(*record);
    qorl::write_session(state_dir(), text);
    const auto again = qorl::read_session(state_dir());
    // The one-line form reads back as the same record, and is its own fixed point.
    if (!again || qorl::session_text(*again) != text) __builtin_trap();
  }
  put("settings.json", data, size);
  const qorl::AssistantKey key = qorl::assistant_key(nullptr, state_dir());
  (void)qorl::key_summary(key).dump();
  return 0;
}
