// The page's files: a request's path under the served tree becomes the file's reply.
// Only regular files inside the tree are served; everything else is the 404 reply.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/http/http_server.h"

namespace qorl {

// The served tree at `root` (a resolved directory path). Files are read once and
// answered from memory while a stat of their path shows the same file unchanged
// (device, inode, size, modification and change times); a file changed in the last
// clock tick is not kept, since a second change within that tick would look the same.
// Kept: files of at most 1 MiB, 8 MiB in all. Safe to use from several threads.
class StaticTree {
 public:
  explicit StaticTree(std::string root);

  // The reply for the file at `rel` (a path relative to the tree, as the request
  // named it): 200 with the file, 304 when the request's If-None-Match names its
  // ETag, 404 for anything but a regular file inside the tree (a name with an empty,
  // "." or ".." step, a link that leads out, a FIFO, a directory). The file is opened
  // beneath the tree's root with no link followed by the system: links inside the
  // tree (to files or directories) are resolved step by step from directories already
  // open, so a step swapped for a link meanwhile never leads out. Never blocks on the
  // file: a FIFO in the tree cannot hold the caller.
  http::Reply reply(const std::string& rel, const http::Request& req);

  struct Entry;

 private:
  // Reads the file at rel through the tree's checks and keeps it when it may be
  // kept; nothing for a file that may not be served.
  std::shared_ptr<const Entry> read_entry(const std::string& rel);

  const std::string root_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  size_t kept_bytes_ = 0;
};

// The 404 reply every unknown path gets.
http::Reply not_found();

}  // namespace qorl
