/*
 * Turns a relative path under a root directory into an HTTP reply holding the file's bytes, a 304
 * or the 404. send_file first judges the path as text, then opens it one step at a time without
 * following links, and tries the resolved path only when that attempt ends in ELOOP. From there on
 * it works with the one open descriptor: fstat supplies the type, the size and the ETag, and
 * read_whole fills the body. No state is kept between calls.
 */
#include "app/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "app/http_json.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

// O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; send_file
// then turns it away by its type. O_NOFOLLOW makes a link in the last place fail rather than be
// followed.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

const char* content_type(std::string_view file) {
  static const std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},          {".woff2", "font/woff2"},
  };
  // The directories are cut off first, so a dot in one of them is not taken for a suffix:
  // "v1.2/readme" has none.
  const size_t slash = file.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // The last dot decides, so "app.js.map" is looked up as ".map". A dot in first place does not
  // count: a file named just ".css" gets the default type. The comparison is case-sensitive.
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
  // The bound is <= so that a trailing slash is seen: for "a/" start reaches 2, the size, and the
  // empty step there is refused. For "a" start also becomes 2, past the size of 1, and the loop
  // ends.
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

// Opens `rel` step by step from the tree's root without following any link: the
// common case, a handful of calls. -1 with errno ELOOP when some step is a link.
int open_without_links(const std::string& root, const std::string& rel) {
  int dir = open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  size_t start = 0;
  while (dir >= 0) {
    const size_t slash = rel.find('/', start);
    // On the last step slash is npos; the huge count that results is clamped by substr to the end
    // of the string.
    const std::string step = rel.substr(start, slash - start);
    const bool last = slash == std::string::npos;
    const int fd = open_retrying(dir, step.c_str(), kOpenFlags | (last ? 0 : O_DIRECTORY));
    // close may change errno, and send_file reads it to choose between a second attempt and the
    // 404.
    const int saved = errno;
    ::close(dir);
    errno = saved;
    if (fd < 0 || last) return fd;
    dir = fd;
    start = slash + 1;
  }
  return -1;
}

// Opens `rel` through its links, as long as where they lead stays inside the tree.
int open_through_links(const std::string& root, const std::string& rel) {
  char resolved[PATH_MAX];
  const std::string wanted = root + "/" + rel;
  if (!::realpath(wanted.c_str(), resolved)) return -1;
  const std::string_view real = resolved;
  // The prefix alone is not enough: with root "/srv/www", the path "/srv/www-old/a" also begins
  // with it, so the next character must be a slash. The size test comes first to keep that index
  // in range. The root must itself be resolved, or nothing would match.
  if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0 ||
      real[root.size()] != '/') {
    return -1;
  }
  return open_retrying(AT_FDCWD, resolved, kOpenFlags);
}

// Reads the file's `size` bytes (what fstat said; a file that grows meanwhile is cut
// there, a file that shrinks ends early).
bool read_whole(int fd, std::string& out, size_t size) {
  out.resize(size);
  size_t got = 0;
  while (got < size) {
    // A read may return fewer bytes than asked for, so each round goes on at got.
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

// A validator that changes whenever the file is replaced or rewritten.
std::string etag_of(const struct stat& info) {
  // Four numbers of at most 16 hex digits, five punctuation marks and the final NUL need 70 bytes.
  // The double quotes are part of the tag, as they are in the header it is compared with.
  char text[96];
#if defined(__APPLE__)
  const auto& mtime = info.st_mtimespec;
#else
  const auto& mtime = info.st_mtim;
#endif
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx.%lx\"",
                static_cast<unsigned long long>(info.st_ino),
                static_cast<unsigned long long>(info.st_size),
                static_cast<unsigned long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec));
  return text;
}

// Whether an If-None-Match value names etag (or is "*"); weak forms compare too.
bool etag_matches(std::string_view header, const std::string& etag) {
  while (!header.empty()) {
    // Splitting at commas works because etag_of never writes one. For W/"a", "b" the items
    // compared are "a" and then "b", each with its quotes. An empty header matches nothing.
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

http::Reply send_file(const std::string& root, const std::string& rel, const http::Request& req) {
  if (!plain_relative(rel)) return not_found();
  int fd = open_without_links(root, rel);
  if (fd < 0 && errno == ELOOP) fd = open_through_links(root, rel);
  if (fd < 0) return not_found();
  struct stat info {};
  // The check is made on the open descriptor, so the type and size belong to the file that will be
  // read, whatever the path names by now.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return not_found();
  }
  http::Reply reply{200, content_type(rel), "",
                    {{"Cache-Control", "no-cache"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"ETag", etag_of(info)}}};
  // back() is the ETag, so that entry has to stay last in the list above.
  if (etag_matches(req.header("If-None-Match"), reply.headers.back().second)) {
    ::close(fd);
    reply.status = 304;
    reply.type.clear();
    return reply;
  }
  const bool ok = read_whole(fd, reply.body, static_cast<size_t>(info.st_size));
  ::close(fd);
  if (!ok) return not_found();
  return reply;
}

}  // namespace qorl
