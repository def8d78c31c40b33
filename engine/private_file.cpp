#include "engine/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/os_error.h"

namespace nimbret {
namespace {

std::string failure(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + nimbret::error_text(errno);
}

std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFile::~PrivateFile() { remove(); }

Outcome PrivateFile::write(std::string_view name, std::string_view text) {
  remove();
  std::string dir = temp_root() + "/qorl-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {false, failure("mkdtemp", dir)};
  dir_ = dir;
  const std::string path = dir + "/" + std::string(name);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const Outcome failed{false, failure("open", path)};
    remove();
    return failed;
  }
  path_ = path;
  std::string failed_call;
  if (!write_all(fd, text)) {
    failed_call = "write";
    const int saved = errno;
    close(fd);
    errno = saved;
  } else if (close(fd) != 0) {
    failed_call = "close";
  }
  if (!failed_call.empty()) {
    const Outcome failed{false, failure(failed_call, path)};
    remove();
    return failed;
  }
  return {true, ""};
}

void PrivateFile::remove() {
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

}  // namespace nimbret
