/*
 * Runs http_get against a real socket peer that plays scripted bytes from its own thread. The peer
 * listens before its constructor returns, so a test can connect at once. Its destructor joins the
 * thread, which first waits for a connection: a test that never called http_get would hang there.
 */
#include "engine/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fd.h"

namespace nimbret {
namespace {

// A one-connection peer on a free loopback port: reads the request head, sends the
// scripted pieces (pausing `gap` between them), then keeps the connection open until
// the client closes it, or closes it itself when `close_after` is set.
class Peer {
 public:
  Peer(std::vector<std::string> pieces, bool close_after,
       std::chrono::milliseconds gap = std::chrono::milliseconds(0)) {
    listener_ = cloexec_socket(AF_INET, false);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    // addr went in with port 0, so the kernel chose a port; this reads it back.
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, pieces = std::move(pieces), close_after, gap] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // The whole request is read first, since closing with unread bytes can reset the connection
      // and lose the reply on its way to the client.
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
      for (const std::string& piece : pieces) {
        if (::send(fd, piece.data(), piece.size(), kSendNoSignal) < 0) break;
        std::this_thread::sleep_for(gap);
      }
      if (!close_after) {
        // The wait is longer than the 10 seconds the clients allow, so one that needed a close to
        // see the end of a reply would time out and fail its test.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20000);  // until the client hangs up
      }
      ::close(fd);
    });
  }
  ~Peer() {
    // Joined first, as the thread may still be using listener_.
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::vector<std::string> bytes_of(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

TEST(HttpGet, AReplyCountsOnceWholeWhetherOrNotThePeerCloses) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool close_after;
    std::optional<std::string> body;  // absent: no reply
  };
  // In the second case the pieces hold 4 and 3 of the 7 bytes, so the first alone is not a whole
  // reply.
  const Case cases[] = {
      {"length, kept open", {head + "Content-Length: 2\r\n\r\n{}"}, false, "{}"},
      {"length in pieces, kept open", {head + "Content-Length: 7\r\n\r\n{\"a\"", ":1}"}, false,
       "{\"a\":1}"},
      {"chunked, kept open", {head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
       false, "{}"},
      {"neither, closed", {head + "\r\n{\"x\":[]}"}, true, "{\"x\":[]}"},
      {"cut short, closed", {head + "Content-Length: 10\r\n\r\n{}"}, true, std::nullopt},
      {"last chunk missing, closed", {head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n"},
       true, std::nullopt},
      {"not HTTP, closed", {"SSH-2.0-OpenSSH\r\n\r\n"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    Peer peer(c.pieces, c.close_after);
    const auto reply = http_get("127.0.0.1", peer.port(), "/", 10, 1 << 20);
    // Stops the test on a mismatch, so *c.body below is read only when there is one.
    ASSERT_EQ(reply.has_value(), c.body.has_value()) << c.name;
    if (reply) {
      EXPECT_EQ(reply->status, 200) << c.name;
      EXPECT_EQ(reply->body, *c.body) << c.name;
    }
  }
}

TEST(HttpGet, TheTimeLimitIsForTheWholeExchangeNotEachRead) {
  // Every byte comes well within the limit, but the whole reply would take ~6 s.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  // 40 bytes at 150 ms each: no single wait nears 1 second, so only a deadline shared by all reads
  // can end this early.
  Peer peer(bytes_of(reply), true, std::chrono::milliseconds(150));
  EXPECT_FALSE(http_get("127.0.0.1", peer.port(), "/", 1, 1 << 20));
}

TEST(HttpGet, ABodyOverTheCapIsNoReply) {
  Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x')},
            false);
  // The limit is 1000 + 65536 = 66536 raw bytes, which 200000 passes.
  EXPECT_FALSE(http_get("127.0.0.1", peer.port(), "/", 10, 1000));
}

}  // namespace
}  // namespace nimbret
