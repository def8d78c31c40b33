#include "tools/loopback/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "engine/fd.h"

namespace qorl::loopback {
namespace {

constexpr int IDLE_MS = 5000;  // a connection that sends nothing this long is dropped

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Waits until fd is readable or the server stops; false on stop, time-out or error.
bool readable(int fd, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, IDLE_MS);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p[0].revents & (POLLIN | POLLHUP)) && !(p[1].revents & POLLIN);
  }
}

// Reads one request: the head, then as many body bytes as Content-Length says.
bool read_request(int fd, int stop_fd, Request& req) {
  std::string raw;
  size_t head_end = std::string::npos;
  size_t length = 0;
  char buf[4096];
  for (;;) {
    if (head_end != std::string::npos && raw.size() >= head_end + 4 + length) break;
    if (!readable(fd, stop_fd)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      for (size_t pos = raw.find("\r\n") + 2; pos < head_end;) {
        const size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        for (size_t i = 0; i < line.size() && line[i] != ':'; ++i)
          line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        if (line.rfind("content-length:", 0) == 0)
          length = std::strtoul(line.c_str() + 15, nullptr, 10);
        pos = eol + 2;
      }
    }
  }
  const size_t sp1 = raw.find(' '), sp2 = raw.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = raw.substr(0, sp1);
  req.path = raw.substr(sp1 + 1, sp2 - sp1 - 1);
  req.body = raw.substr(head_end + 4, length);
  return true;
}

void send_all(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, nimbret::kSendNoSignal);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

Server::Server(Handler handler, int port) : handler_(std::move(handler)) {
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
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      nimbret::cloexec_pipe(stop_) != 0) {
    const int err = errno;
    ::close(listener_);
    throw std::system_error(err, std::generic_category(), "listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Server::~Server() {
  const char stop = 'q';
  while (::write(stop_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  for (auto& c : connections_) c.join();  // the acceptor has ended: no new ones
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void Server::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    const int fd = nimbret::cloexec_accept(listener_);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void Server::serve(int fd) {
  Request req;
  if (read_request(fd, stop_[0], req)) {
    const Response res = handler_(req);
    send_all(fd, "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                     "\r\nContent-Type: " + res.type + "\r\nContent-Length: " +
                     std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body);
  }
  ::close(fd);
}

}  // namespace qorl::loopback
