// Test stand-ins for the HTTP peers the code under test talks to, and a client for
// the services under test (libcurl, never through a proxy). A peer listens on
// 127.0.0.1, plain or with TLS (OpenSSL), and hands each request with its connection
// to the test's handler, which writes whatever bytes the case calls for: a whole
// reply, half of one, one byte a second, or nothing until the client leaves.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/loopback/acceptor.h"

namespace qorl::test_http {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, NoCase>;

// --- peers ---------------------------------------------------------------------------

struct PeerRequest {
  std::string method;
  std::string path;  // the request target as sent
  Headers headers;
  std::string body;  // the Content-Length bytes
};

// One request's connection, for its handler.
class Link {
 public:
  // Sends bytes; false once that failed (the client has gone).
  bool send(std::string_view bytes);
  // Waits up to seconds for the client to close its end; true when it did.
  bool closed_within(double seconds);
  // Waits seconds; false at once when the peer is being stopped.
  bool pause(double seconds);
  int fd() const { return fd_; }

 private:
  friend class Peer;
  Link(int fd, void* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}
  int fd_;
  void* ssl_;  // SSL*, or null on a plain connection
  int stop_fd_;
};

using PeerHandler = std::function<void(const PeerRequest&, Link&)>;

// A certificate (PEM, with its chain) and its private key.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

class Peer {
 public:
  // Listens on 127.0.0.1:port (0: a free port) with SO_REUSEADDR only; HTTPS when tls
  // is given. Each connection carries one request, handled on a thread of its own,
  // then closed. Throws std::runtime_error when it cannot listen.
  explicit Peer(PeerHandler handler, std::optional<TlsFiles> tls = std::nullopt, int port = 0);
  // Makes every pause() return false, then waits for the handlers.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return acceptor_.port(); }

 private:
  void serve(int fd);

  PeerHandler handler_;
  loopback::Acceptor acceptor_;
  void* tls_ = nullptr;  // SSL_CTX*
};

// A whole HTTP/1.1 reply with Content-Length and Connection: close.
std::string reply_text(int status, std::string_view content_type, std::string_view body,
                       const Headers& extra = {});

// A forward proxy as companies run them for HTTPS: it answers CONNECT host:port by
// relaying bytes both ways, and records each target.
class ConnectProxy {
 public:
  ConnectProxy();
  int port() const { return peer_.port(); }
  std::vector<std::string> targets() const;

 private:
  void relay(const PeerRequest& req, Link& link);
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  Peer peer_;
};

// --- a client for the services under test ---------------------------------------------

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string get_header_value(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Nothing when no reply came (refused, timed out, cut off).
using Result = std::optional<Response>;

struct Request {
  std::string method = "GET";
  std::string path;
  Headers headers;
  std::string body;
  void set_header(const std::string& name, const std::string& value) {
    headers.emplace(name, value);
  }
};

// One connection per request; redirects are answers.
class Client {
 public:
  Client(std::string host, int port) : host_(std::move(host)), port_(port) {}
  void set_connection_timeout(int seconds) { connect_seconds_ = seconds; }
  // Added to the connection time-out to limit the whole request.
  void set_read_timeout(int seconds) { read_seconds_ = seconds; }

  Result Get(const std::string& path, const Headers& headers = {}) const;
  Result Post(const std::string& path, const std::string& body,
              const std::string& content_type) const;
  Result send(const Request& req) const;

 private:
  std::string host_;
  int port_;
  int connect_seconds_ = 10;
  int read_seconds_ = 60;
};

}  // namespace qorl::test_http
