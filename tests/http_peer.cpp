/*
 * Plays both ends of an HTTP exchange for tests: scripted servers on loopback sockets, and a small
 * client over libcurl. The acceptor hands a connected descriptor to serve, which completes the TLS
 * handshake when a context was loaded, reads one request, lends the connection to the handler as a
 * Link and closes it afterwards. Reads and pauses on that side also watch the acceptor's stop
 * descriptor, so a peer being destroyed wakes handlers that wait. The proxy is such a peer whose
 * handler copies bytes between two sockets. The client builds a new curl handle per call and turns
 * a transport failure into an empty result, while an HTTP error status is still a response.
 */
#include "tests/http_peer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "engine/fd.h"

namespace qorl::test_http {
namespace {

constexpr int kIdleMs = 10000;  // a client that sends nothing this long is dropped

SSL* ssl_of(void* p) { return static_cast<SSL*>(p); }

// Waits until fd is readable; false on stop, time-out or error.
bool readable(int fd, int stop_fd, int ms = kIdleMs) {
  // Slot 0 is the connection and slot 1 the stop signal, which wins even when data is ready too. A
  // hang-up or error counts as readable, so that the read that follows reports it.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
  }
}

// Reads some bytes: their count, 0 at the end, -1 on failure.
ssize_t read_some(int fd, SSL* ssl, int stop_fd, char* buf, size_t size) {
  // One TLS record may hold more than the caller's buffer: of a 16 KB record read 4 KB at a time,
  // 12 KB stay inside OpenSSL while the socket is empty, and poll would wait in vain. Those bytes
  // are therefore taken without polling.
  if (ssl == nullptr || SSL_pending(ssl) == 0) {
    if (!readable(fd, stop_fd)) return -1;
  }
  if (ssl != nullptr) {
    const int n = SSL_read(ssl, buf, static_cast<int>(size));
    // The 0 stands for TLS's own close message; a connection that just drops counts as a failure.
    return n > 0 ? n : (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The head, then as many body bytes as Content-Length says.
bool read_request(int fd, SSL* ssl, int stop_fd, PeerRequest& req) {
  std::string raw;
  size_t head_end = std::string::npos;
  size_t length = 0;
  char buf[4096];
  // Until the blank line is found, length is 0 and the first test keeps the loop going. With
  // head_end at 50 and a Content-Length of 10, it then runs until 64 bytes are there: 50, the four
  // bytes of the blank line, and 10.
  while (head_end == std::string::npos || raw.size() < head_end + 4 + length) {
    const ssize_t n = read_some(fd, ssl, stop_fd, buf, sizeof buf);
    if (n <= 0) return false;
    raw.append(buf, static_cast<size_t>(n));
    // The head is parsed once, in the round that first finds its end; later rounds just collect
    // the body. The search covers the whole of raw, so a blank line split between two reads is
    // still found.
    if (head_end != std::string::npos || (head_end = raw.find("\r\n\r\n")) == std::string::npos)
      continue;
    const size_t line_end = raw.find("\r\n");
    const std::string line = raw.substr(0, line_end);
    const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    req.method = line.substr(0, sp1);
    req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // The match at head_end begins with the last field's own line end, so the search for eol
    // succeeds for each field. Without fields, line_end equals head_end and the loop does not run.
    for (size_t pos = line_end + 2; pos < head_end;) {
      const size_t eol = raw.find("\r\n", pos);
      const std::string field = raw.substr(pos, eol - pos);
      const size_t colon = field.find(':');
      if (colon != std::string::npos) {
        const size_t start = field.find_first_not_of(" \t", colon + 1);
        const std::string value = start == std::string::npos ? "" : field.substr(start);
        req.headers.emplace(field.substr(0, colon), value);
        if (lower(field.substr(0, colon)) == "content-length")
          length = std::strtoul(value.c_str(), nullptr, 10);
      }
      pos = eol + 2;
    }
  }
  req.body = raw.substr(head_end + 4, length);
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Equality for the map is "neither is less", so content-type and Content-Type are the same key to
// find and count.
bool NoCase::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// --- Link ----------------------------------------------------------------------------

bool Link::send(std::string_view bytes) {
  // Both calls may take part of the bytes, so the rest is offered again. The condition also keeps
  // zero-length writes from SSL_write, for which OpenSSL defines no result.
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_write(ssl_of(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), nimbret::kSendNoSignal);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Bytes that arrive are read from the socket itself and dropped, below TLS, so a handler cannot
// read from the connection afterwards. A reset counts as closed.
bool Link::closed_within(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!pause(0)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The cast rounds down: with 0.4 ms left it gives 0, and the added millisecond makes poll
    // sleep instead of spinning.
    if (!readable(fd_, stop_fd_, static_cast<int>(left.count()) + 1)) continue;
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

bool Link::pause(double seconds) {
  pollfd p{stop_fd_, POLLIN, 0};
  // Zero from poll means that the time passed without a stop; fractions below a millisecond are
  // cut off.
  return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 0;
}

// --- Peer ----------------------------------------------------------------------------

Peer::Peer(PeerHandler handler, std::optional<TlsFiles> tls, int port)
    : handler_(std::move(handler)), acceptor_(port, 128) {
  ::signal(SIGPIPE, SIG_IGN);  // a TLS write to a vanished client
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The certificate goes in before the key, so that loading the key also checks that the two
    // match. On failure the context is freed here, because a constructor that throws gets no
    // destructor call.
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("the test peer's certificate cannot be loaded");
    }
    tls_ = ctx;
  }
  // Connections may be served from here on, so tls_ has to be set by now.
  acceptor_.start([this](int fd) { serve(fd); });
}

Peer::~Peer() {
  acceptor_.stop();  // the handlers end before their TLS context goes
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

// Owns fd and closes it on success and failure alike; the handler runs only after a finished
// handshake and a whole request.
void Peer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_ != nullptr) {
    // A client that never finishes its handshake must not hold the peer forever.
    timeval limit{kIdleMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    ready = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  PeerRequest req;
  if (ready && read_request(fd, ssl, acceptor_.stop_fd(), req)) {
    Link link(fd, ssl, acceptor_.stop_fd());
    handler_(req, link);
    // Sends the close message, which lets the client tell a finished reply from a cut one; it does
    // not wait for the client's answer.
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // OpenSSL's error queue belongs to the thread, and leftovers would mislead SSL_get_error on a
  // later connection there.
  ERR_clear_error();
  ::close(fd);
}

std::string reply_text(int status, std::string_view content_type, std::string_view body,
                       const Headers& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : extra) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// --- ConnectProxy --------------------------------------------------------------------

ConnectProxy::ConnectProxy() : peer_([this](const PeerRequest& req, Link& link) { relay(req, link); }) {}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return targets_;
}

void ConnectProxy::relay(const PeerRequest& req, Link& link) {
  if (req.method != "CONNECT") {
    link.send(reply_text(405, "text/plain", "CONNECT only\n"));
    return;
  }
  {
    // Recorded before connecting, so targets that could not be reached are listed too. The lock
    // ends before the relay, which may last long.
    std::lock_guard<std::mutex> lock(mutex_);
    targets_.push_back(req.path);
  }
  const size_t colon = req.path.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(req.path.c_str() + colon + 1)));
  const int up = nimbret::cloexec_socket(AF_INET, false);
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, req.path.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(up);
    link.send(reply_text(502, "text/plain", "no way there\n"));
    return;
  }
  link.send("HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  for (bool open = true; open;) {
    pollfd p[2] = {{link.fd(), POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, kIdleMs) <= 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // The other slot receives what this one sent. The end of either side, or a send that takes
      // less than n bytes, ends both directions.
      open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), nimbret::kSendNoSignal) == n;
    }
  }
  ::close(up);
}

// --- Client --------------------------------------------------------------------------

std::string Response::get_header_value(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {

size_t take_body(char* data, size_t size, size_t count, void* user) {
  // libcurl may deliver a body in several pieces, and aborts the transfer when the returned count
  // differs from what it passed.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t take_header(char* data, size_t size, size_t count, void* user) {
  Headers& headers = *static_cast<Headers*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) headers.clear();  // a new head (after a 100 Continue)
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    headers.emplace(line.substr(0, colon), start == std::string::npos ? "" : line.substr(start));
  }
  return size * count;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result Client::Get(const std::string& path, const Headers& headers) const {
  Request req;
  req.path = path;
  req.headers = headers;
  return send(req);
}

Result Client::Post(const std::string& path, const std::string& body,
                    const std::string& content_type) const {
  Request req;
  req.method = "POST";
  req.path = path;
  req.body = body;
  if (!content_type.empty()) req.set_header("Content-Type", content_type);
  return send(req);
}

Result Client::send(const Request& req) const {
  // The static runs the global set-up once even when several threads send their first request
  // together.
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;
  const std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListFree> list;
  // Appending to a list returns its old head, so reset must not still own that pointer, or it
  // would free the list it is given.
  for (const auto& [name, value] : req.headers)
    list.reset(curl_slist_append(list.release(), (name + ": " + value).c_str()));
  // A name without a value removes the header, here the one with which libcurl would wait for a
  // go-ahead before a large body.
  list.reset(curl_slist_append(list.release(), "Expect:"));
  // A body without a type of its own goes without one (libcurl would name a form).
  if (req.headers.count("Content-Type") == 0)
    list.reset(curl_slist_append(list.release(), "Content-Type:"));
  const std::string url = "http://" + host_ + ":" + std::to_string(port_) + req.path;
  Response res;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_seconds_));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(connect_seconds_ + read_seconds_));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  // Sending HEAD as a custom request name would leave libcurl waiting for the body that
  // Content-Length announces.
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      // libcurl keeps this pointer without copying, so req must live until the transfer ends. The
      // size is given apart, as the body may hold zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  return res;
}

}  // namespace qorl::test_http
