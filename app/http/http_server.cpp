#include "app/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "app/http/beast.h"
#include "app/platform/platform.h"
#include "engine/fd.h"

namespace qorl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto REQUEST_TIME = std::chrono::seconds(10);  // head and body of one request
constexpr auto IDLE_TIME = std::chrono::seconds(5);      // between keep-alive requests
constexpr auto WRITE_TIME = std::chrono::seconds(10);    // one reply
// After an early refusal the unread rest of the request is read and dropped for this
// long, so that closing does not reset the connection before the client has the reply.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr size_t MAX_HEAD = 16 * 1024;
// An event stream whose client lets this much wait unsent is dropped.
constexpr size_t MAX_STREAM_BACKLOG = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (a malformed one is kept as it is); "+" as a space in queries.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void split_target(std::string_view target, Request& req) {
  const size_t mark = target.find('?');
  req.path = percent_decode(target.substr(0, mark), false);
  if (mark == std::string_view::npos) return;
  std::string_view query = target.substr(mark + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    req.query.emplace_back(percent_decode(pair.substr(0, eq), true),
                           eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true));
  }
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Request refused" : "Server error";
  }
}

// The refusals' texts are our own ASCII words: no JSON library needed for them.
std::string detail_body(const std::string& detail) { return "{\"detail\":\"" + detail + "\"}"; }

std::string_view text(beast::string_view view) { return {view.data(), view.size()}; }

bool reads_only(bhttp::verb method) {
  return method == bhttp::verb::get || method == bhttp::verb::head;
}

// Whether a read of `target` passes the same-origin checks as a change: the service's
// API does; its page and files do not, so a link from elsewhere still opens the page.
bool guarded_read(std::string_view target) {
  const std::string path = percent_decode(target.substr(0, target.find('?')), false);
  return path == "/api" || path.starts_with("/api/");
}

class Connection;

}  // namespace

struct Server::State {
  explicit State(Router r) : router(std::move(r)) {}
  Router router;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::string port;  // the bound port as text, for the Host check
  bool stopping = false;
  std::vector<std::weak_ptr<Connection>> connections;
  size_t next_prune = 64;
  std::vector<std::weak_ptr<Connection>> streams;  // open event streams
  asio::steady_timer heartbeat{ioc};

  void accept();
  void track(const std::shared_ptr<Connection>& connection);
  void shut();
  size_t open_streams();
  void broadcast(const std::string& text);
  void beat();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server::State& server)
      : stream_(std::move(socket)), server_(server) {}

  // A fresh connection has one request time for its first request.
  void start() { read_request(Clock::now() + REQUEST_TIME); }

  // The server stops: no further request; an idle or half-read one ends now, and so
  // does an event stream.
  void stop() {
    closing_ = true;
    if (streaming_ || (!busy_ && !writing_)) close();
  }

  bool open_stream() const { return streaming_ && !closed_; }

  // Queues text for an event stream's client.
  void push(const std::string& text) {
    if (!open_stream()) return;
    if (backlog_.size() + text.size() > MAX_STREAM_BACKLOG) return close();
    backlog_ += text;
    flush();
  }

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;
  enum class After { next, close, linger, stream };

  // Keep-alive: the next request has IDLE_TIME to begin, then its own request time.
  void await_request() {
    if (closing_) return close();
    if (buffer_.size() > 0) return read_request(Clock::now() + REQUEST_TIME);
    stream_.expires_after(IDLE_TIME);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_request(Clock::now() + REQUEST_TIME);
                            });
  }

  void read_request(Clock::time_point deadline) {
    if (closing_) return close();
    deadline_ = deadline;
    parser_.emplace();
    parser_->header_limit(MAX_HEAD);
    parser_->body_limit(MAX_BODY);
    stream_.expires_at(deadline_);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t used) {
                               self->on_head(ec, used);
                             });
  }

  // Whether the request line is complete (a longer head is the fields' fault): the
  // parser took it already (`used` bytes), or it waits whole in the buffer.
  bool request_line_complete(size_t used) const {
    if (used > 0) return true;
    const auto data = buffer_.data();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find("\r\n") != std::string_view::npos;
  }

  void on_head(beast::error_code ec, size_t used) {
    // The parser checks Content-Length against the body cap as it reads the head.
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (ec == bhttp::error::header_limit) {
      return refuse(request_line_complete(used) ? 431 : 414);
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      return close();  // the client left, or took too long
    }
    if (ec) return refuse(400);
    head_ = parser_->get().method() == bhttp::verb::head;
    if (const auto refusal = check_head()) return refuse(refusal->first, refusal->second);
    const auto expect = parser_->get()[bhttp::field::expect];
    if (iequals(text(expect), "100-continue") && !parser_->is_done()) {
      // Clients that ask wait for this before they send the body.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(deadline_);
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  // The guards every request passes before its body is read: a status and a detail.
  std::optional<std::pair<int, std::string>> check_head() const {
    const auto& req = parser_->get();
    const std::string host(req[bhttp::field::host]);
    if (req.count(bhttp::field::host) != 1 ||
        (host != "127.0.0.1:" + server_.port && host != "localhost:" + server_.port)) {
      return std::pair(403, std::string("host not allowed"));
    }
    // Any web page in the user's browser can send requests to 127.0.0.1: only our own
    // origin, under a name that cannot be rebound, may change anything, or read the
    // service's answers (a page's no-cors reads would otherwise queue before ours).
    // Browsers send these fields; command-line clients send neither.
    if (!reads_only(req.method()) || guarded_read(text(req.target()))) {
      if (req.count(bhttp::field::origin) > 0 &&
          (req.count(bhttp::field::origin) != 1 || req[bhttp::field::origin] != "http://" + host)) {
        return std::pair(403, std::string("cross-origin request refused"));
      }
      if (req.count("Sec-Fetch-Site") > 0) {
        const auto site = req["Sec-Fetch-Site"];
        if (req.count("Sec-Fetch-Site") != 1 || (site != "same-origin" && site != "none")) {
          return std::pair(403, std::string("cross-site request refused"));
        }
      }
    }
    if (req.count(bhttp::field::transfer_encoding) > 0) {
      return std::pair(411, std::string("chunked request bodies are not accepted; send Content-Length"));
    }
    if (req.count(bhttp::field::content_encoding) > 0) {
      return std::pair(415, std::string("encoded request bodies are not accepted"));
    }
    if (req.count(bhttp::field::content_length) > 1) {
      return std::pair(400, std::string("bad Content-Length"));
    }
    const auto length = parser_->content_length();
    if (length && *length > MAX_BODY) return std::pair(413, std::string(reason(413)));
    return std::nullopt;
  }

  void read_body() {
    stream_.expires_at(deadline_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec == bhttp::error::body_limit) return self->refuse(413);
                        if (ec) return self->close();
                        self->dispatch();
                      });
  }

  void dispatch() {
    auto message = parser_->release();
    parser_.reset();
    Request req;
    req.method = std::string(message.method_string());
    split_target(text(message.target()), req);
    for (const auto& field : message) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(message.body());
    gone_ = std::make_shared<std::atomic<bool>>(false);
    req.gone = gone_;
    version_ = message.version();
    keep_ = message.keep_alive();
    busy_ = true;
    stream_.expires_never();
    dispatching_ = true;
    server_.router(req, responder());
    dispatching_ = false;
    if (inline_reply_) {
      // Answered on the spot (a file, a cheap route): no peer watch, no hop.
      Reply reply = std::move(*inline_reply_);
      inline_reply_.reset();
      return answer(std::move(reply));
    }
    watch_peer();
  }

  void answer(Reply reply) {
    busy_ = false;
    ++watch_;
    if (reply.stream && !head_ && !closing_) {
      if (server_.open_streams() < MAX_STREAMS) return write(std::move(reply), After::stream);
      reply = Reply{503, "application/json", detail_body("too many event streams"), {}};
    }
    reply.stream = false;
    const bool keep = keep_ && !closing_ && !gone_->load();
    write(std::move(reply), keep ? After::next : After::close);
  }

  // The stream's head is out: from now on the connection carries events until the
  // client closes its end or the server stops.
  void begin_stream() {
    streaming_ = true;
    server_.streams.push_back(shared_from_this());
    stream_.expires_never();
    watch_stream();
    flush();
  }

  // Whatever the client sends on a stream is dropped; its end ends the stream.
  void watch_stream() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (ec || self->closed_) return;
                                  char bytes[512];
                                  const ssize_t n = ::recv(self->stream_.socket().native_handle(),
                                                           bytes, sizeof bytes, MSG_DONTWAIT);
                                  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
                                                 errno != EINTR)) {
                                    return self->close();
                                  }
                                  self->watch_stream();
                                });
  }

  void flush() {
    if (writing_ || closed_ || backlog_.empty()) return;
    writing_ = true;
    out_body_ = std::move(backlog_);
    backlog_.clear();
    stream_.expires_after(WRITE_TIME);
    asio::async_write(stream_, asio::buffer(out_body_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec || self->closing_) return self->close();
                        self->stream_.expires_never();
                        self->flush();
                      });
  }

  // A Respond that carries the reply to the I/O thread. The connection travels with
  // the reply, so whichever thread answers never ends the connection's life there.
  Respond responder() {
    struct Slot {
      std::shared_ptr<Connection> connection;
      asio::executor_work_guard<asio::io_context::executor_type> work;
    };
    auto slot = std::make_shared<Slot>(
        Slot{shared_from_this(), asio::make_work_guard(server_.ioc)});
    return [slot](Reply reply) {
      auto connection = std::move(slot->connection);
      if (!connection) return;  // answered already
      auto work = std::move(slot->work);
      asio::io_context& ioc = connection->server_.ioc;
      // dispatching_ is only ever touched on the I/O thread, so ask where we are first.
      if (ioc.get_executor().running_in_this_thread() && connection->dispatching_) {
        connection->inline_reply_ = std::move(reply);
        return;
      }
      asio::post(ioc, [connection = std::move(connection), reply = std::move(reply),
                       work = std::move(work)]() mutable {
        beast::error_code ignored;
        connection->stream_.socket().cancel(ignored);  // the peer watch
        connection->answer(std::move(reply));
        work.reset();
      });
    };
  }

  // While a handler runs, notices a client that closes its end (a cancelled chat).
  void watch_peer() {
    const unsigned generation = ++watch_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation](
                                                             beast::error_code ec) {
      if (ec || generation != self->watch_ || !self->busy_) return;
      char byte;
      const ssize_t n =
          ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->gone_->store(true);
      } else if (n < 0) {
        self->watch_peer();
      }
      // n > 0: the next request is already coming; it waits in the socket.
    });
  }

  void refuse(int status, const std::string& detail = "") {
    parser_.reset();
    Reply reply{status, "application/json", detail_body(detail.empty() ? reason(status) : detail),
                {}};
    write(std::move(reply), After::linger);
  }

  // Writes the reply's head and body in one gather write: the status line, the
  // content type, the reply's own headers, the connection's fate and the length.
  void write(Reply reply, After after) {
    const bool bodiless = reply.status == 204 || reply.status == 304 || reply.status < 200;
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
    out_head_.clear();
    out_head_.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ")
        .append(std::to_string(reply.status))
        .append(" ")
        .append(reason.data(), reason.size())
        .append("\r\n");
    const auto field = [this](std::string_view name, std::string_view value) {
      // Our own names and values; one that could split the head is left out.
      if (name.find_first_of("\r\n:") != std::string_view::npos ||
          value.find_first_of("\r\n") != std::string_view::npos) {
        return;
      }
      out_head_.append(name).append(": ").append(value).append("\r\n");
    };
    if (!reply.type.empty()) field("Content-Type", reply.type);
    for (const auto& [name, value] : reply.headers) field(name, value);
    if (after == After::next && version_ < 11) field("Connection", "keep-alive");
    if (after != After::next && version_ >= 11) field("Connection", "close");
    out_body_.clear();
    if (after == After::stream) {
      // No length: the body runs until the connection ends.
      field("X-Accel-Buffering", "no");
      out_body_ = std::move(reply.body);
    } else if (!bodiless) {
      field("Content-Length", std::to_string(reply.body.size()));
      if (!head_) out_body_ = std::move(reply.body);  // HEAD: the length of the GET
    }
    out_head_.append("\r\n");
    writing_ = true;
    stream_.expires_after(WRITE_TIME);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(out_head_), asio::buffer(out_body_)};
    asio::async_write(stream_, parts, [self = shared_from_this(), after](beast::error_code ec,
                                                                      size_t) {
      self->writing_ = false;
      if (ec) return self->close();
      if (after == After::linger) return self->linger();
      if (after == After::close) return self->close();
      if (after == After::stream) return self->closing_ ? self->close() : self->begin_stream();
      self->head_ = false;
      self->await_request();
    });
  }

  // Half-closes, then reads and drops what the client still sends until it closes
  // or LINGER_TIME has passed.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(LINGER_TIME);
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::State& server_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Clock::time_point deadline_;
  std::shared_ptr<std::atomic<bool>> gone_;
  unsigned version_ = 11;
  unsigned watch_ = 0;  // the current peer watch; older ones do nothing
  bool head_ = false;
  bool keep_ = false;
  bool busy_ = false;     // a handler has the request
  bool dispatching_ = false;           // inside the router call
  std::optional<Reply> inline_reply_;  // what the router answered before returning
  std::string out_head_;               // the reply being written
  std::string out_body_;
  bool writing_ = false;
  bool closing_ = false;  // the server stops
  bool closed_ = false;
  bool streaming_ = false;  // the connection carries an event stream
  std::string backlog_;     // events not yet handed to the socket
};

}  // namespace

void Server::State::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (ec || stopping) return;
    for (;;) {
      const int fd = nimbret::cloexec_accept(acceptor.native_handle());
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: try again shortly rather than spin.
          retry.expires_after(std::chrono::milliseconds(100));
          retry.async_wait([this](beast::error_code ec) {
            if (!ec && !stopping) accept();
          });
          return;
        }
        break;  // EAGAIN: all taken
      }
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      tcp::socket socket(ioc);
      beast::error_code assigned;
      socket.assign(tcp::v4(), fd, assigned);
      if (assigned) {
        ::close(fd);
        continue;
      }
      auto connection = std::make_shared<Connection>(std::move(socket), *this);
      track(connection);
      connection->start();
    }
    accept();
  });
}

void Server::State::track(const std::shared_ptr<Connection>& connection) {
  if (connections.size() >= next_prune) {
    std::erase_if(connections, [](const auto& c) { return c.expired(); });
    next_prune = std::max<size_t>(64, connections.size() * 2);
  }
  connections.push_back(connection);
}

size_t Server::State::open_streams() {
  std::erase_if(streams, [](const auto& weak) {
    const auto connection = weak.lock();
    return !connection || !connection->open_stream();
  });
  return streams.size();
}

void Server::State::broadcast(const std::string& text) {
  if (stopping) return;
  for (const auto& weak : streams) {
    if (auto connection = weak.lock()) connection->push(text);
  }
}

void Server::State::beat() {
  heartbeat.expires_after(HEARTBEAT);
  heartbeat.async_wait([this](beast::error_code ec) {
    if (ec || stopping) return;
    if (open_streams() > 0) broadcast("event: beat\ndata: {}\n\n");
    beat();
  });
}

void Server::State::shut() {
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  heartbeat.cancel();
  streams.clear();
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) connection->stop();
  }
  connections.clear();
}

Server::Server(Router router) : state_(std::make_unique<State>(std::move(router))) {}

Server::~Server() = default;

int Server::listen(const std::string& host, int port) {
  // Lets many idle connections be open at once: each costs a descriptor, not a thread.
  qorl::platform::raise_descriptor_limit();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = nimbret::cloexec_socket(AF_INET, /*nonblocking=*/true);
  if (fd < 0) return -1;
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share our port.
  const int yes = 1;
  socklen_t size = sizeof addr;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  beast::error_code ec;
  state_->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    errno = ec.value();
    return -1;
  }
  const int bound = ntohs(addr.sin_port);
  state_->port = std::to_string(bound);
  return bound;
}

void Server::run() {
  state_->accept();
  state_->beat();
  state_->ioc.run();
}

void Server::stop() {
  asio::post(state_->ioc, [state = state_.get()] { state->shut(); });
}

void Server::publish(const std::string& event, const std::string& data) {
  std::string text = "event: " + event + "\ndata: " + data + "\n\n";
  asio::post(state_->ioc,
             [state = state_.get(), text = std::move(text)] { state->broadcast(text); });
}

std::optional<std::string> Request::param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return "";
}

Pool::Pool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool Pool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void Pool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace qorl::http
