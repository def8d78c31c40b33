// A plain HTTP/1.1 GET on a new loopback connection, for the tunnel daemon's status
// endpoint. Small on purpose: the command line stays free of the HTTP and TLS
// libraries, whose loading would cost more than the rest of its start-up.
#pragma once

#include <optional>
#include <string>

namespace nimbret {

struct HttpReply {
  int status = 0;
  std::string body;
};

// GET `path` from host:port (a numeric address), with `timeout` seconds for the whole
// exchange. The reply counts as soon as it is whole (its Content-Length, its last
// chunk), even if the peer keeps the connection open. Absent on any failure: refused,
// timed out, a reply that is not HTTP or is cut short, or a body larger than max_body
// bytes.
std::optional<HttpReply> http_get(const std::string& host, int port, const std::string& path,
                                  double timeout, size_t max_body);

}  // namespace nimbret
