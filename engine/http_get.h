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

// GET `path` from host:port (a numeric address), with `timeout` seconds for the
// connect and for each read. Absent on any failure: refused, timed out, a reply that
// is not HTTP, or a body larger than max_body bytes.
std::optional<HttpReply> http_get(const std::string& host, int port, const std::string& path,
                                  double timeout, size_t max_body);

}  // namespace nimbret
