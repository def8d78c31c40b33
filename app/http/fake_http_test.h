// Test helper: a loopback HTTP server on a free port that records every request it
// receives and answers with a scripted reply (status, raw body bytes, extra headers, a
// delay, a connection cut off after the headers, a body trickled one byte a second,
// or nothing until the client leaves). Used as the account service and the Messages
// API stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/http/http_json.h"
#include "app/http/http_server.h"
#include "tests/http_peer.h"

namespace qorl::testing {

using test_http::Client;
using test_http::Headers;
using test_http::Link;
using test_http::Peer;
using test_http::PeerRequest;
using test_http::reply_text;

struct Recorded {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
};

struct Scripted {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool cut_off = false;  // send the headers, then drop the connection
  Headers headers = {};  // besides Content-Type and Content-Length
  bool trickle = false;  // announce a body of 1000 bytes, then send one byte a second
  bool hold = false;     // answer nothing; wait until the client closes the connection
};

class FakeHttp {
 public:
  FakeHttp() : peer_([this](const PeerRequest& req, Link& link) { answer(req, link); }) {}
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;
  ~FakeHttp() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  int port() const { return peer_.port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Every later request gets this reply.
  void script(Scripted reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    closed_by_client_ = 0;
    trickled_ = 0;
  }

  // Held requests whose client closed the connection.
  int closed_by_client() const {
    std::lock_guard lock(mutex_);
    return closed_by_client_;
  }
  // Body bytes trickled so far.
  int trickled() const {
    std::lock_guard lock(mutex_);
    return trickled_;
  }

 private:
  void answer(const PeerRequest& req, Link& link) {
    std::unique_lock lock(mutex_);
    requests_.push_back({req.method, req.path, req.headers, req.body});
    const Scripted reply = reply_;
    wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    lock.unlock();
    if (reply.hold) {
      if (link.closed_within(300)) {
        lock.lock();
        ++closed_by_client_;
      }
      return;
    }
    if (reply.cut_off) {
      link.send("HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " +
                reply.content_type + "\r\nTransfer-Encoding: chunked\r\n\r\n");
      return;
    }
    if (reply.trickle) {
      link.send("HTTP/1.1 " + std::to_string(reply.status) + " OK\r\nContent-Type: " +
                reply.content_type + "\r\nContent-Length: 1000\r\n\r\n");
      for (int i = 0; i < 1000 && link.send(" ") && link.pause(1); ++i) {
        std::lock_guard guard(mutex_);
        ++trickled_;
      }
      return;
    }
    link.send(reply_text(reply.status, reply.content_type, reply.body, reply.headers));
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Scripted reply_;
  std::vector<Recorded> requests_;
  int closed_by_client_ = 0;
  int trickled_ = 0;
  Peer peer_;  // last: its handlers use the members above until it is gone
};

// Routes of the service on the service's own HTTP server, for tests that go through
// HTTP: each request on a pool thread, an unknown path or method 404.
class RouteServer {
 public:
  explicit RouteServer(std::vector<Route> routes)
      : routes_(std::move(routes)),
        server_([this](const http::Request& req, http::Respond respond) {
          pool_.post([this, req, respond] { respond(answer(req)); });
        }) {
    port_ = server_.listen("127.0.0.1", 0);
    thread_ = std::thread([this] { server_.run(); });
  }
  RouteServer(const RouteServer&) = delete;
  RouteServer& operator=(const RouteServer&) = delete;
  ~RouteServer() {
    server_.stop();
    thread_.join();
  }

  Client client() const {
    Client c("127.0.0.1", port_);
    c.set_read_timeout(90);
    return c;
  }
  int port() const { return port_; }

 private:
  http::Reply answer(const http::Request& req) const {
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const Route& route : routes_) {
      if (route.path != req.path || route.methods.find(method) == std::string::npos) continue;
      try {
        return route.handler(req);
      } catch (const std::exception&) {
        return json_reply(json{{"detail", "Internal Server Error"}}, 500);
      }
    }
    return json_reply(json{{"detail", "Not Found"}}, 404);
  }

  const std::vector<Route> routes_;
  http::Pool pool_{4, 64};
  http::Server server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace qorl::testing
