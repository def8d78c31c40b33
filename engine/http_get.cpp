/*
 * Fetches one HTTP reply over a fresh non-blocking socket. http_get turns the timeout into one
 * deadline and hands it to connecting, sending and reading in turn, so time spent in one stage is
 * gone for the next. Reading gathers the raw bytes in a string and parses that string again from
 * its start after each piece, until a whole reply is found. A failure at any stage gives an absent
 * reply, with no word of the cause.
 */
#include "engine/http_get.h"
#include "engine/http_get_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "engine/fd.h"

namespace nimbret {
namespace {

// Owns one descriptor and closes it on each way out of http_get. It may hold -1, which is left
// alone; copies are deleted because two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline has passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // Worked out again in each round, so a poll broken off by a signal goes on with the time left
    // and not a full new wait. Once the deadline has passed the wait is 0: poll looks once, and a
    // descriptor that is ready still counts.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int r = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A connected non-blocking socket to host:port, or -1.
int connect_to(const std::string& host, int port, Clock::time_point deadline) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = cloexec_socket(addr.ss_family, /*nonblocking=*/true);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
    socklen_t n = sizeof err;
    // Writable only means that the attempt is over. SO_ERROR tells how it went and replaces the
    // EINPROGRESS in err: 0 when connected, ECONNREFUSED, say, when refused.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0) return fd;
  }
  ::close(fd);
  return -1;
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, kSendNoSignal);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool parse_hex(std::string_view s, size_t* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return r.ec == std::errc() && r.ptr != s.data();
}

// The body of a chunked transfer; false when it is cut or malformed.
bool unchunk(std::string_view data, std::string& body) {
  // For "2\r\n{}\r\n0\r\n" the first round appends {} and drops 2 + 2 bytes, the second reads size
  // 0 and ends. On false, body may already hold earlier chunks; parse_reply then drops the whole
  // reply.
  for (;;) {
    const size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos) return false;
    size_t size = 0;
    // Cuts off a chunk extension: "1a;x=y" is read as "1a", which is 26.
    if (!parse_hex(data.substr(0, data.find_first_of(";\r")), &size)) return false;
    data.remove_prefix(eol + 2);
    if (size == 0) return true;  // trailers, if any, are not needed
    if (data.size() < 2 || data.size() - 2 < size) return false;  // size + 2 could wrap
    body.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

// The reply in `raw`, once it is whole: a complete head and, for the body, all of its
// Content-Length, its last chunk, or (with neither) the peer's close.
std::optional<HttpReply> parse_reply(const std::string& raw, bool closed) {
  const size_t head_end = raw.find("\r\n\r\n");
  // Absent stands both for not yet and for never: a peer that does not speak HTTP is read on until
  // it closes, the deadline passes or the limit is reached.
  if (head_end == std::string::npos || raw.compare(0, 7, "HTTP/1.") != 0) return std::nullopt;
  HttpReply reply;
  const size_t sp = raw.find(' ');
  if (sp == std::string::npos || sp > head_end) return std::nullopt;
  const auto r = std::from_chars(raw.data() + sp + 1, raw.data() + head_end, reply.status);
  if (r.ec != std::errc()) return std::nullopt;

  bool chunked = false;
  // Absent and 0 differ: Content-Length: 0 is a whole reply with an empty body, while no length
  // leaves the end to the chunks or the peer's close.
  std::optional<size_t> length;
  // The search cannot fail, as head_end was found. With no headers it finds head_end itself, so
  // pos starts past it and the loop is skipped.
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string header = raw.substr(pos, eol - pos);
    pos = eol + 2;
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(header.substr(0, colon));
    std::string value = header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "transfer-encoding") chunked = lower(value).find("chunked") != std::string::npos;
    if (name == "content-length") {
      size_t n = 0;
      const auto c = std::from_chars(value.data(), value.data() + value.size(), n);
      if (c.ec != std::errc()) return std::nullopt;
      length = n;
    }
  }
  const std::string_view rest(raw.data() + head_end + 4, raw.size() - head_end - 4);
  if (chunked) {
    if (!unchunk(rest, reply.body)) return std::nullopt;
  } else if (length) {
    if (rest.size() < *length) return std::nullopt;  // the connection broke early
    reply.body.assign(rest.substr(0, *length));
  } else {
    if (!closed) return std::nullopt;
    reply.body.assign(rest);
  }
  return reply;
}

// Reads until the reply is whole (see parse_reply); absent on a time-out, an error, a
// reply cut short or more than `limit` bytes.
std::optional<HttpReply> read_reply(int fd, Clock::time_point deadline, size_t limit) {
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      if (raw.size() > limit) return std::nullopt;
      if (auto reply = parse_reply(raw, false)) return reply;
    } else if (n == 0) {
      // The peer has closed, so this is the last look: a body with neither length nor chunks is
      // whole now, one cut short stays absent.
      return parse_reply(raw, true);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<HttpReply> parse_http_reply(const std::string& raw, bool closed) {
  return parse_reply(raw, closed);
}

std::optional<HttpReply> http_get(const std::string& host, int port, const std::string& path,
                                  double timeout, size_t max_body) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  Socket sock(connect_to(host, port, deadline));
  if (sock.fd() < 0) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (!send_all(sock.fd(), request, deadline)) return std::nullopt;
  // The limit counts raw bytes, so 64 KiB are added for the head and the chunk-size lines: a
  // max_body of 1000 allows 66536 bytes in all.
  return read_reply(sock.fd(), deadline, max_body + 64 * 1024);
}

}  // namespace nimbret
