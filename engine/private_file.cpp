/*
 * Writes text into a new file inside a fresh directory named after this process, and removes both
 * when the holder is done with them. A write drops what was held, sweeps the temporary directory
 * if this process has not done so there yet, then makes the directory and the file, undoing its
 * own steps on failure. The sweep reads the process id back out of the directory names, so the
 * name built in write and the parsing in owner_pid must change together.
 */
#include "engine/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/os_error.h"

namespace nimbret {
namespace {

// Reads errno, so callers build the message before any cleanup call that could overwrite it.
std::string failure(const std::string& call, const std::string& path) {
  return call + " " + path + ": " + nimbret::error_text(errno);
}

std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// write(2) may take fewer bytes than asked: what was taken is cut off and the rest tried again. An
// interrupted call is repeated; another error returns with errno still set for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr std::string_view kDirPrefix = "qorl-private-";

// The process id in a private directory's name, or 0 when the name is no such name.
pid_t owner_pid(std::string_view name) {
  if (name.substr(0, kDirPrefix.size()) != kDirPrefix) return 0;
  name.remove_prefix(kDirPrefix.size());
  const size_t dash = name.find('-');
  // At most nine digits, so the largest value, 999999999, fits a 32-bit pid_t without overflow.
  // "qorl-private-123-ab" gives 123; "qorl-private-x-1" gives 0 at the digit check below.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (const char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Signal 0 sends nothing and just asks whether the process exists. EPERM means that it does but
// belongs to another user, so its directory must stay.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the files in the directory `name` under `parent`, then the directory, when
// it is a directory of ours (never through a link).
void remove_left_dir(int parent, const char* name) {
  // A link or a plain file fails to open here. The owner check and the removals of files then work
  // on this descriptor, so they concern the same directory even if the name is changed meanwhile.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  // On success the listing owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  // Names are gathered first, since removing entries while readdir runs may affect what it
  // returns.
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view file = entry->d_name;
    if (file != "." && file != "..") files.emplace_back(file);
  }
  // Without AT_REMOVEDIR a subdirectory is not removed; the directory is then not empty and stays
  // as well.
  for (const std::string& file : files) (void)::unlinkat(::dirfd(listing), file.c_str(), 0);
  ::closedir(listing);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

// Sweeps the temporary directory once per process and directory.
void sweep_once(const std::string& root) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::lock_guard<std::mutex> lock(mutex);
  // The lock is held through the sweep, so a second thread's write waits until it is finished.
  if (!swept.insert(root).second) return;
  remove_left_private_files();
}

}  // namespace

void remove_left_private_files() {
  const std::string root = temp_root();
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(listing)) {
    const pid_t pid = owner_pid(entry->d_name);
    // Our own directories may be in use by other PrivateFile objects of this process.
    if (pid > 0 && pid != ::getpid() && !alive(pid)) left.emplace_back(entry->d_name);
  }
  for (const std::string& name : left) remove_left_dir(::dirfd(listing), name.c_str());
  ::closedir(listing);
}

// A plain string move leaves the source's value unspecified; the exchange empties it, so its
// destructor does not delete the file that now belongs here.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), path_(std::exchange(other.path_, {})) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    // Must come before the paths are overwritten, or the file held so far would stay on disk with
    // nothing to remove it.
    remove();
    dir_ = std::exchange(other.dir_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateFile::~PrivateFile() { remove(); }

Outcome PrivateFile::write(std::string_view name, std::string_view text) {
  remove();
  sweep_once(temp_root());
  std::string dir =
      temp_root() + "/" + std::string(kDirPrefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return {false, failure("mkdtemp", dir)};
  // Held from here on, so that remove() also clears the directory when the open below fails.
  dir_ = dir;
  const std::string path = dir + "/" + std::string(name);
  // O_EXCL refuses a file that already exists, so the mode 0600 given here applies to a file made
  // by this call.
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
    // close may change errno, and the message below must tell why the write failed.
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
  // The file goes first, as rmdir refuses a directory that is not empty. Clearing both paths
  // afterwards makes a second call do nothing.
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

}  // namespace nimbret
