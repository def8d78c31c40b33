/*
 * Turns an accepted socket into one parsed request, passes it to the handler and writes the reply
 * with a Content-Length. The acceptor runs serve() on a connection's own thread, so the handler
 * can be called by several threads at once. Reading polls the client together with the acceptor's
 * stop descriptor, which lets a stop end a connection still waiting for its request.
 */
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

// Counts afresh at each wait, so it limits the gap between reads, not the whole request.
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
    // A stop wins even when request bytes are waiting too.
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
    // Tested before waiting, as one recv may bring the whole request. With the blank line at 40
    // and a length of 5, 49 bytes are enough.
    if (head_end != std::string::npos && raw.size() >= head_end + 4 + length) break;
    if (!readable(fd, stop_fd)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      // Starts past the request line; without headers pos is already beyond head_end and length
      // stays 0.
      for (size_t pos = raw.find("\r\n") + 2; pos < head_end;) {
        const size_t eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        for (size_t i = 0; i < line.size() && line[i] != ':'; ++i)
          line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        // 15 is the length of the prefix; strtoul skips the blank after it.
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
  // Bytes received beyond the stated length are dropped.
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

Server::Server(Handler handler, int port) : handler_(std::move(handler)), acceptor_(port, 64) {
  // Started only once both members exist, since a connection may call serve() at once.
  acceptor_.start([this](int fd) { serve(fd); });
}

void Server::serve(int fd) {
  Request req;
  if (read_request(fd, acceptor_.stop_fd(), req)) {
    const Response res = handler_(req);
    send_all(fd, "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) +
                     "\r\nContent-Type: " + res.type + "\r\nContent-Length: " +
                     std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body);
  }
  ::close(fd);
}

}  // namespace qorl::loopback
