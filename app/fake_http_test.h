// Test helper: a loopback HTTP server on a free port that records every request it
// receives and answers with a scripted reply (status, raw body bytes, a delay, or a
// connection cut off after the headers). Used as the account service and the
// Messages API stand-in.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/http_json.h"
#include "app/http_server.h"

namespace qorl::testing {

struct Recorded {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

struct Scripted {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool cut_off = false;  // send the headers, then drop the connection
};

class FakeHttp {
 public:
  FakeHttp() {
    server_.Post(".*",
                 [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;
  ~FakeHttp() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // stop() is a no-op until the listen loop runs; a just-started thread may not be there yet.
    while (!server_.is_running() && port_ > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    requests_.push_back({req.method, req.path, req.headers, req.body});
    const Scripted reply = reply_;
    wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    lock.unlock();
    res.status = reply.status;
    if (reply.cut_off) {
      res.set_chunked_content_provider(reply.content_type,
                                       [](size_t, httplib::DataSink&) { return false; });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Scripted reply_;
  std::vector<Recorded> requests_;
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

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(90);
    return c;
  }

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
