// A listening socket on 127.0.0.1 for small test and simulator servers: each
// connection is served on a thread of its own. Stopping makes stop_fd() readable (so
// a connection waiting on its client can give up), ends the accepting and waits for
// every connection's thread.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qorl::loopback {

class Acceptor {
 public:
  // Serves one accepted connection and closes it.
  using Serve = std::function<void(int fd)>;

  // Listens on 127.0.0.1:port (0: a free port) with SO_REUSEADDR, so that a port a
  // killed server left in TIME_WAIT can be taken again. Throws std::system_error when
  // it cannot listen.
  Acceptor(int port, int backlog);
  // Stops, if stop() has not been called.
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Starts accepting; called once.
  void start(Serve serve);
  // Stops accepting and waits for the connections in progress; later calls do nothing.
  void stop();

  int port() const { return port_; }
  // Readable once stopping.
  int stop_fd() const { return stop_[0]; }

 private:
  void accept_loop();

  Serve serve_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};  // written once at the end; readable from then on
  int port_ = 0;
  bool stopped_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace qorl::loopback
