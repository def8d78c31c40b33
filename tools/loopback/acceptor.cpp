/*
 * Listens on the loopback address and runs the caller's function on a new thread for each accepted
 * connection. The constructor already listens, start() launches the accepting thread, and stop(),
 * also called by the destructor, wakes it through a pipe and joins all threads.
 */
#include "tools/loopback/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "engine/fd.h"

namespace qorl::loopback {

Acceptor::Acceptor(int port, int backlog) {
  listener_ = nimbret::cloexec_socket(AF_INET, /*nonblocking=*/false);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, backlog) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      nimbret::cloexec_pipe(stop_) != 0) {
    // Saved first because close() may change errno; a throwing constructor gets no destructor
    // call, so the socket is closed here.
    const int err = errno;
    ::close(listener_);
    throw std::system_error(err, std::generic_category(), "listen on 127.0.0.1");
  }
  // For port 0 this is the free port the system picked, read back by getsockname().
  port_ = ntohs(addr.sin_port);
}

Acceptor::~Acceptor() {
  stop();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void Acceptor::start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Blocks until running serve_ calls return, so serve_ must not call it: its thread would join
// itself.
void Acceptor::stop() {
  if (stopped_) return;
  stopped_ = true;
  const char stop = 'q';
  while (::write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : connections_) c.join();  // the acceptor has ended: no new ones
}

void Acceptor::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Checked before accepting, so a stop wins over a connection that is waiting too.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    const int fd = nimbret::cloexec_accept(listener_);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serve_(fd); });
  }
}

}  // namespace qorl::loopback
