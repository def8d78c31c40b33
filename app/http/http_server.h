// HTTP/1.1 for the service: the request and reply records its routes see, a bounded
// pool for handlers that block, and the server that carries requests over loopback
// TCP (Boost.Beast, used in http_server.cpp and nowhere else).
//
// Connections live on one I/O thread, so an open connection costs a little memory,
// not a thread. Per connection: 10 s for a whole request (head and body), 5 s idle
// between keep-alive requests, a 16 KiB head (414 for a longer request line, 431
// otherwise), a 1 MiB body (413 beyond). A request without Content-Length and without
// Transfer-Encoding has an empty body; chunked and encoded bodies are refused (411,
// 415). Every request passes the Host allow-list and, unless it only reads a file of
// the page (a path outside /api), the same-origin checks (403: a foreign Origin, a
// Sec-Fetch-Site other than same-origin or none) before its body is read.
//
// A reply may open an event stream (text/event-stream): its head and first text are
// sent, then the connection stays open and carries every event the server publishes,
// and a heartbeat every HEARTBEAT so that the page notices a service that went away,
// until the client leaves or the server stops. At most MAX_STREAMS are open at once
// (503 beyond); a client that does not read what it is sent is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qorl::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // percent-decoded, without the query
  Fields query;        // decoded name/value pairs in order ("+" is a space)
  Fields headers;      // as received
  std::string body;
  // Set once the client has closed its connection while the request was handled.
  std::shared_ptr<const std::atomic<bool>> gone;

  // The first value of a query parameter, or nothing.
  std::optional<std::string> param(std::string_view name) const;
  // The first value of a header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
  bool client_gone() const { return gone && gone->load(); }
};

struct Reply {
  int status = 200;
  std::string type;  // Content-Type; empty for none
  std::string body;
  Fields headers;    // extra headers
  bool stream = false;  // opens an event stream: body is its first text, no length
};

// Sends the reply of one request. Call it exactly once, from any thread.
using Respond = std::function<void(Reply)>;

// Called on the I/O thread for every request that passed the guards; must not block.
using Router = std::function<void(const Request&, Respond)>;

inline constexpr size_t MAX_BODY = 1 << 20;
inline constexpr size_t MAX_STREAMS = 8;
inline constexpr std::chrono::seconds HEARTBEAT{3};

// A fixed number of threads running queued jobs in order. post() refuses (false) once
// max_queued jobs wait. The destructor runs what is queued and joins the threads.
class Pool {
 public:
  Pool(size_t threads, size_t max_queued);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool post(std::function<void()> job);

 private:
  void work();

  const size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One server: listen(), then run() on the thread that is to be its I/O thread.
class Server {
 public:
  explicit Server(Router router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (0: any free port) with SO_REUSEADDR only, close-on-exec.
  // The bound port, or -1 with errno set.
  int listen(const std::string& host, int port);

  // Serves until stop(): then stops accepting, closes idle connections, finishes the
  // requests in progress and returns.
  void run();

  // Makes run() return as described; safe from any thread, before or during run().
  void stop();

  // Sends "event: <event>\ndata: <data>\n\n" to every open event stream; data is one
  // line (JSON). Safe from any thread; does nothing once the server has stopped.
  void publish(const std::string& event, const std::string& data);

  struct State;  // the connections' shared part, in http_server.cpp

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qorl::http
