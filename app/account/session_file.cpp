#include "app/account/session_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/json_depth.h"
#include "engine/os_error.h"
#include "engine/paths.h"
#include "engine/text.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;
using nimbret::parent_of;

constexpr const char* kFileName = "session.json";
constexpr size_t kMaxRead = 16 << 20;  // far above any real session; bounds a hostile file

[[noreturn]] void fail(const std::string& call, int err = errno) {
  throw std::runtime_error(nimbret::os_error(call, err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (written data can fail here).
  bool reset() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

template <class F>
auto retry(F f) {
  decltype(f()) r;
  do r = f();
  while (r == -1 && errno == EINTR);
  return r;
}

// --- text form -------------------------------------------------------------------

void append_escape(std::string& out, char32_t unit) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
  out += buf;
}

void append_string(std::string& out, const std::string& raw) {
  const std::string s = nimbret::utf8_repair(raw);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = nimbret::next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) {
          out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
          const char32_t v = cp - 0x10000;
          append_escape(out, 0xD800 + (v >> 10));
          append_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_escape(out, cp);
        }
    }
  }
  out += '"';
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  return nimbret::shortest_float(v);
}

void append_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      out += float_text(v.get<double>());
      break;
    case json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        append_value(out, v[i]);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, value);
      }
      out += '}';
      break;
    }
    default:
      out += "null";
      break;
  }
}

// --- the directory and the file --------------------------------------------------

// mkdir -p; the last component gets 0700 since it holds the user's session. True when
// the last component was created here.
bool make_dirs(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    // Failures surface below, when the directory itself cannot be made or opened.
    if (::mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) break;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) fail("mkdir " + dir);
  return false;
}

// The state directory itself, never through a symlink.
Fd open_dir(const std::string& dir) {
  Fd fd(
      retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) fail("open " + dir + " (a symlink is refused)", errno);
    fail("open " + dir);
  }
  return fd;
}

// A service running as root writes into the user's directory: the files there stay the
// user's, so that the user's own later runs can still read and replace them.
void give_to_owner_of(int fd, const struct stat& owner) {
  if (::geteuid() == 0 && owner.st_uid != 0) (void)::fchown(fd, owner.st_uid, owner.st_gid);
}

// The directory is the user's only when no one else may add, remove or rename its
// files: otherwise any of them may have been swapped.
bool others_may_write(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A file someone else put there is not the user's: it belongs to the directory's
// owner (or root, whose server kept it), and it has no second name, which a hard
// link to another user's file made elsewhere would be.
bool users_own_file(const struct stat& file, const struct stat& dir) {
  return S_ISREG(file.st_mode) && (file.st_uid == dir.st_uid || file.st_uid == 0) &&
         file.st_nlink == 1;
}

void refuse_symlinked_file(int dir_fd, const char* name) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    fail(std::string("write ") + name + " (a symlink is refused)", ELOOP);
}

// An exclusive, owner-only temporary file beside the file (mkstemp in a directory fd).
Fd create_temp(int dir_fd, const char* file_name, std::string* name) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%s.%08x%08x", file_name, random(), random());
    Fd fd(retry([&] {
      return ::openat(dir_fd, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (fd.get() >= 0) {
      *name = buf;
      return fd;
    }
    if (errno != EEXIST) fail(std::string("open temporary ") + file_name);
  }
  fail(std::string("open temporary ") + file_name, EEXIST);
}

// The private files of the state directory; the temporary copies of each are swept.
constexpr const char* kPrivateFiles[] = {kFileName, "settings.json"};

// Removes every temporary file create_temp may have left for `file_name` (all of the
// private files when null): a writer killed between its creation and the rename
// leaves a copy of the tokens or the key.
void remove_temporaries(int dir_fd, const char* file_name) {
  // fdopendir takes the descriptor over; the caller keeps its own.
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> prefixes;
  for (const char* name : kPrivateFiles) {
    if (file_name == nullptr || std::string_view(file_name) == name)
      prefixes.push_back(std::string(".") + name + ".");
  }
  if (file_name != nullptr && prefixes.empty()) prefixes.push_back(std::string(".") + file_name + ".");
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    for (const std::string& prefix : prefixes) {
      if (std::string_view(entry->d_name).substr(0, prefix.size()) == prefix) {
        stale.emplace_back(entry->d_name);
        break;
      }
    }
  }
  ::closedir(listing);
  // unlinkat removes a symlink itself, never what it points to.
  for (const std::string& name : stale) (void)::unlinkat(dir_fd, name.c_str(), 0);
}

void write_all(int fd, const char* name, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = retry([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) fail(std::string("write ") + name);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string session_text(const json& record) {
  std::string out;
  append_value(out, record);
  return out;
}

void write_private_file(const std::string& dir, const char* name, std::string_view text) {
  const bool created = make_dirs(dir);
  Fd dir_fd = open_dir(dir);
  struct stat owner;
  if (created && ::stat(parent_of(dir).c_str(), &owner) == 0) give_to_owner_of(dir_fd.get(), owner);
  if (::fstat(dir_fd.get(), &owner) != 0) fail("fstat " + dir);
  if (others_may_write(owner)) fail("write " + dir + " (others may change it)", EPERM);
  refuse_symlinked_file(dir_fd.get(), name);

  std::string temp;
  Fd file = create_temp(dir_fd.get(), name, &temp);
  try {
    give_to_owner_of(file.get(), owner);
    (void)::fchmod(file.get(), 0600);  // created 0600 already; a umask can only narrow it
    write_all(file.get(), name, text);
    if (retry([&] { return ::fsync(file.get()); }) != 0) fail(std::string("fsync ") + name);
    if (!file.reset()) fail(std::string("close ") + name);
    refuse_symlinked_file(dir_fd.get(), name);
    if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name) != 0)
      fail(std::string("rename ") + name);
  } catch (...) {
    ::unlinkat(dir_fd.get(), temp.c_str(), 0);
    throw;
  }
  // Makes the rename itself durable; the new file is complete either way.
  (void)retry([&] { return ::fsync(dir_fd.get()); });
}

void write_session(const std::string& dir, std::string_view text) {
  write_private_file(dir, kFileName, text);
}

std::optional<json> read_private_file(const std::string& dir, const char* name) {
  Fd dir_fd(
      retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat dir_st;
  if (dir_fd.get() < 0 || ::fstat(dir_fd.get(), &dir_st) != 0 || others_may_write(dir_st))
    return std::nullopt;
  // O_NONBLOCK: a FIFO planted under the name must not hang the service.
  Fd fd(retry([&] {
    return ::openat(dir_fd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !users_own_file(st, dir_st))
    return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = retry([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxRead) return std::nullopt;
  }
  if (!nimbret::json_depth_within(text)) return std::nullopt;
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<json> read_session(const std::string& dir) {
  return read_private_file(dir, kFileName);
}

void remove_private_temporaries(const std::string& dir, const char* name) {
  Fd dir_fd(
      retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (dir_fd.get() >= 0) remove_temporaries(dir_fd.get(), name);
}

void remove_private_file(const std::string& dir, const char* name) {
  Fd dir_fd(
      retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (dir_fd.get() < 0) return;
  (void)::unlinkat(dir_fd.get(), name, 0);
  remove_temporaries(dir_fd.get(), name);
}

void remove_session(const std::string& dir) { remove_private_file(dir, kFileName); }

}  // namespace qorl
