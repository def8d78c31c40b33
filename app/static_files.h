// The page's files: a request's path under the served tree becomes the file's reply.
// Only regular files inside the tree are served; everything else is the 404 reply.
#pragma once

#include <string>

#include "app/http_server.h"

namespace qorl {

// The reply for the file at `rel` (a path relative to the tree, as the request named
// it) under `root` (a resolved directory path): 200 with the file, 304 when the
// request's If-None-Match names its ETag, 404 for anything but a regular file inside
// the tree (a name with an empty, "." or ".." step, a link that leads out, a FIFO, a
// directory). Never blocks on the file: a FIFO in the tree cannot hold the caller.
http::Reply send_file(const std::string& root, const std::string& rel, const http::Request& req);

// The 404 reply every unknown path gets.
http::Reply not_found();

}  // namespace qorl
