#include "app/http/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string_view>
#include <vector>

#include "app/http/http_json.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

const char* content_type(std::string_view file) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},          {".woff2", "font/woff2"},
  };
  const size_t slash = file.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    for (const auto& [suffix, type] : types) {
      if (name.substr(dot) == suffix) return type;
    }
  }
  return "application/octet-stream";
}

// A relative path of plain names: no empty, "." or ".." step, no NUL.
bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view step(rel.data() + start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes the descriptors, keeping errno.
void close_all(const std::vector<int>& fds) {
  const int saved = errno;
  for (int fd : fds) ::close(fd);
  errno = saved;
}

// Puts the steps of `path` in front of `steps`, in order.
void push_steps(std::string_view path, std::deque<std::string>& steps) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    found.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  steps.insert(steps.begin(), found.begin(), found.end());
}

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

// Opens `rel` beneath the directory `root` with no link followed by the kernel: each
// step is opened from the directory reached so far with O_NOFOLLOW, and a step that
// is a link is read from that same directory and resolved here, with ".." taking the
// walk back one real directory. Nothing can be swapped in between a check and an
// open, since there is no check apart from the open. A link may lead anywhere inside
// the tree (an absolute one through the tree's own path); one that leads out, or a
// ".." above the root, ends the walk with -1.
int open_walking_links(const std::string& root, const std::string& rel) {
  const int root_fd = open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (root_fd < 0) return -1;
  std::vector<int> dirs{root_fd};  // the real directories walked into, the root first
  std::deque<std::string> steps;
  push_steps(rel, steps);
  int links = 0;
  while (!steps.empty()) {
    const std::string step = std::move(steps.front());
    steps.pop_front();
    const bool last = steps.empty();
    if (step.empty() || step == "." || step == "..") {
      if (step == ".." && dirs.size() == 1) break;  // above the root
      if (step == "..") {
        ::close(dirs.back());
        dirs.pop_back();
      }
      if (last) break;  // a directory, never a file
      continue;
    }
    const int fd = open_retrying(dirs.back(), step.c_str(), kOpenFlags | (last ? 0 : O_DIRECTORY));
    if (fd >= 0) {
      if (last) {
        close_all(dirs);
        return fd;
      }
      dirs.push_back(fd);
      continue;
    }
    // A link refuses O_NOFOLLOW with ELOOP, or with ENOTDIR when a directory is wanted.
    if (errno != ELOOP && errno != ENOTDIR) break;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(dirs.back(), step.c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target) || ++links > kMaxLinks) break;
    std::string_view text(target, static_cast<size_t>(n));
    if (text.front() == '/') {
      if (text.compare(0, root.size(), root) != 0 ||
          (text.size() > root.size() && text[root.size()] != '/')) {
        break;  // leads out
      }
      text.remove_prefix(root.size());
      while (dirs.size() > 1) {
        ::close(dirs.back());
        dirs.pop_back();
      }
    }
    push_steps(text, steps);
  }
  close_all(dirs);
  errno = ENOENT;
  return -1;
}

#if defined(__linux__) && defined(SYS_openat2)
// The kernel's own walk beneath the root that refuses every link; -1 with ENOSYS
// (or EPERM under some sandboxes) where the call is missing.
int open_beneath(const std::string& root, const std::string& rel) {
  const int root_fd = open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (root_fd < 0) return -1;
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  close_all({root_fd});
  return static_cast<int>(fd);
}
#endif

// Opens `rel` inside the tree: without any link in the common case, through links
// that stay inside otherwise.
int open_in_tree(const std::string& root, const std::string& rel) {
#if defined(__linux__) && defined(SYS_openat2)
  const int fd = open_beneath(root, rel);
  if (fd >= 0 || errno == ENOENT) return fd;
#endif
  return open_walking_links(root, rel);
}

// Reads the file's `size` bytes (what fstat said; a file that grows meanwhile is cut
// there, a file that shrinks ends early).
bool read_whole(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

#if defined(__APPLE__)
const timespec& mtime_of(const struct stat& info) { return info.st_mtimespec; }
const timespec& ctime_of(const struct stat& info) { return info.st_ctimespec; }
#else
const timespec& mtime_of(const struct stat& info) { return info.st_mtim; }
const timespec& ctime_of(const struct stat& info) { return info.st_ctim; }
#endif

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether two stats describe the same file with the same contents, as far as the
// system's times tell.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(mtime_of(a), mtime_of(b)) && same_time(ctime_of(a), ctime_of(b));
}

// The clock the file system stamps changes with, read coarsely as it does.
timespec file_clock_now() {
  timespec now{};
#if defined(CLOCK_REALTIME_COARSE)
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
  ::clock_gettime(CLOCK_REALTIME, &now);
#endif
  return now;
}

// A validator that changes whenever the file is replaced or rewritten.
std::string etag_of(const struct stat& info) {
  char text[96];
  const auto& mtime = mtime_of(info);
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx.%lx\"",
                static_cast<unsigned long long>(info.st_ino),
                static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec));
  return text;
}

// Whether an If-None-Match value names etag (or is "*"); weak forms compare too.
bool etag_matches(std::string_view header, const std::string& etag) {
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

}  // namespace

http::Reply not_found() { return json_reply(json{{"detail", "Not Found"}}, 404); }

constexpr size_t kMaxKeptFile = 1 << 20;
constexpr size_t kMaxKeptBytes = 8 << 20;

struct StaticTree::Entry {
  struct stat info;
  const char* type;
  std::string etag;
  std::string body;
};

StaticTree::StaticTree(std::string root) : root_(std::move(root)) {}

http::Reply StaticTree::reply(const std::string& rel, const http::Request& req) {
  if (!plain_relative(rel)) return not_found();
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = entries_.find(rel); found != entries_.end()) entry = found->second;
  }
  // A kept file is answered when its path still names that same, unchanged file: it
  // was read through the checks below, so it lies inside the tree wherever the path
  // now leads.
  struct stat now {};
  if (!entry || ::stat((root_ + "/" + rel).c_str(), &now) != 0 || !same_file(now, entry->info)) {
    entry = read_entry(rel);
    if (!entry) return not_found();
  }
  http::Reply reply{200, entry->type, "",
                    {{"Cache-Control", "no-cache"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"ETag", entry->etag}}};
  if (etag_matches(req.header("If-None-Match"), entry->etag)) {
    reply.status = 304;
    reply.type.clear();
    return reply;
  }
  reply.body = entry->body;
  return reply;
}

std::shared_ptr<const StaticTree::Entry> StaticTree::read_entry(const std::string& rel) {
  const timespec started = file_clock_now();
  const int fd = open_in_tree(root_, rel);
  std::shared_ptr<Entry> entry;
  if (fd >= 0) {
    entry = std::make_shared<Entry>();
    if (::fstat(fd, &entry->info) != 0 || !S_ISREG(entry->info.st_mode) ||
        !read_whole(fd, entry->body, static_cast<size_t>(entry->info.st_size))) {
      entry.reset();
    }
    ::close(fd);
  }
  if (entry) {
    entry->type = content_type(rel);
    entry->etag = etag_of(entry->info);
  }
  // Kept only when read whole and not changed since the clock's last tick.
  const bool keep = entry && entry->body.size() == static_cast<size_t>(entry->info.st_size) &&
                    earlier(ctime_of(entry->info), started) && entry->body.size() <= kMaxKeptFile;
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto old = entries_.find(rel); old != entries_.end()) {
    kept_bytes_ -= old->second->body.size();
    entries_.erase(old);
  }
  if (keep && kept_bytes_ + entry->body.size() <= kMaxKeptBytes) {
    entries_.emplace(rel, entry);
    kept_bytes_ += entry->body.size();
  }
  return entry;
}

}  // namespace qorl
