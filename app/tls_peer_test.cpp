// The account gate and the assistant client over HTTPS: the peer's certificate and
// name are checked before anything (a password, an API key) is sent.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/ai.h"
#include "app/auth_gate.h"
#include "engine/process.h"

namespace qorl {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for the given subjectAltName, made by the openssl tool.
void make_certificate(const fs::path& dir, const std::string& name, const std::string& san) {
  nimbret::SpawnOptions quiet;
  quiet.out = nimbret::Stream::discard;
  quiet.err = nimbret::Stream::discard;
  // The key is written without a passphrase (-nodes), so the server can load it unattended. The
  // name under test sits in subjectAltName; the common name is the same for every certificate.
  auto child = nimbret::Child::start(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=qorl-test", "-addext", "subjectAltName=" + san, "-keyout",
       (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()},
      quiet);
  ASSERT_EQ(child.wait(), 0);
}

// An HTTPS server on a free local port that counts the POST requests it handles. A client that
// gives up during the TLS handshake never reaches the handler, so a count of zero shows that no
// request was sent. The handler and the thread hold this, so the object must stay where it was
// built.
class TlsServer {
 public:
  TlsServer(const fs::path& dir, const std::string& name)
      : server_((dir / (name + ".pem")).c_str(), (dir / (name + ".key")).c_str()) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      // One body serves both clients: login gets its ok and email, chat its content list.
      res.set_content(
          R"({"ok": true, "email": "a@b", "content": [{"type": "text", "text": "hi"}]})",
          "application/json");
    });
    // Binding happens here, before the thread starts, so base() has the real port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // A stop that came before the server was running would have no effect, and join would then wait
  // forever; hence the loop first.
  ~TlsServer() {
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Atomic because the handler raises it on the server's threads while the test reads it on its
  // own.
  std::atomic<int> requests{0};

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = -1;
};

class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // directory's name.
    std::string pattern = (fs::temp_directory_path() / "qorl-tls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    make_certificate(dir_, "right", "IP:127.0.0.1");
    make_certificate(dir_, "wrong", "DNS:other.example");
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("SUDO_UID");
    ::setenv("ANTHROPIC_API_KEY", "sk-tls-test", 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Points both clients at server; they fix their base addresses at first use.
  void use(const TlsServer& server, const char* trusted) {
    ::setenv("QORL_API", server.base().c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", server.base().c_str(), 1);
    ::setenv("SSL_CERT_FILE", (dir_ / trusted).c_str(), 1);
  }

  fs::path dir_;
};

// The certificate names the host correctly, so lack of trust is the only reason left to refuse it.
TEST_F(TlsPeer, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  TlsServer server(dir_, "right");
  use(server, "wrong.pem");  // trusts another certificate only
  const AuthResult signed_in = login("a@b", "secret");
  EXPECT_FALSE(signed_in.ok);
  EXPECT_EQ(signed_in.reply["error"], "Can't reach Qorl. Check your connection.");
  const AiAnswer answer = chat(json::array());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Secure connection to the Claude API failed.");
  EXPECT_EQ(server.requests, 0);
}

// Here the server's own certificate is the trusted one, which leaves the name as the only
// mismatch.
TEST_F(TlsPeer, TrustedCertificateForAnotherNameIsRefused) {
  TlsServer server(dir_, "wrong");
  use(server, "wrong.pem");
  EXPECT_FALSE(login("a@b", "secret").ok);
  EXPECT_FALSE(chat(json::array()).ok);
  EXPECT_EQ(server.requests, 0);
}

TEST_F(TlsPeer, TrustedCertificateForThisHostWorks) {
  TlsServer server(dir_, "right");
  use(server, "right.pem");
  EXPECT_TRUE(login("a@b", "secret").ok);
  const AiAnswer answer = chat(json::array());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "hi");
  // One request from login and one from chat.
  EXPECT_EQ(server.requests, 2);
}

}  // namespace
}  // namespace qorl
