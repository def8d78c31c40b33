// A small HTTP/1.1 server on 127.0.0.1: the simulator's tunnel daemon, and in the
// launcher's tests the servers of other builds (current, out of date, slow) and the
// window test's page. Each connection carries one request, answered by the handler on
// a thread of its own and then closed.
#pragma once

#include <functional>
#include <string>

#include "tools/loopback/acceptor.h"

namespace qorl::loopback {

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

struct Response {
  int status = 200;
  std::string type = "application/json";
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

class Server {
 public:
  // Listens on 127.0.0.1:port (0: a free port) with SO_REUSEADDR, so that a port a
  // killed server left in TIME_WAIT can be taken again. Throws std::runtime_error
  // when it cannot listen.
  explicit Server(Handler handler, int port = 0);

  int port() const { return acceptor_.port(); }

 private:
  void serve(int fd);

  Handler handler_;
  Acceptor acceptor_;  // last: on destruction it stops and waits for its requests first
};

}  // namespace qorl::loopback
