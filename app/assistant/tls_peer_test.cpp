// The account gate and the assistant client over HTTPS: the peer's certificate and
// name are checked before anything (a password, an API key) is sent, and a company's
// proxy named in the environment carries the connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/account/auth_gate.h"
#include "app/account/peer_client.h"
#include "app/assistant/ai.h"
#include "engine/process.h"
#include "tests/http_peer.h"

namespace qorl {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate for the given subjectAltName, made by the openssl tool.
void make_certificate(const fs::path& dir, const std::string& name, const std::string& san) {
  // The tool's output is discarded to keep the test log readable; its exit code alone tells
  // whether it worked.
  nimbret::SpawnOptions quiet;
  quiet.out = nimbret::Stream::discard;
  quiet.err = nimbret::Stream::discard;
  // -nodes leaves the private key without a passphrase, so the server can load it unattended. The
  // file names come from name, as name.key and name.pem.
  auto child = nimbret::Child::start(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
       "/CN=qorl-test", "-addext", "subjectAltName=" + san, "-keyout",
       (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()},
      quiet);
  // A fatal assertion leaves only this helper, not the SetUp that called it.
  ASSERT_EQ(child.wait(), 0);
}

// An HTTPS peer on the loopback address that counts the requests it gets. Its one JSON answer
// suits both clients: login finds ok and email in it, chat finds the content blocks. requests is
// declared before peer_, so it exists before the handler can run and is destroyed after the peer.
class TlsServer {
 public:
  TlsServer(const fs::path& dir, const std::string& name)
      : peer_(
            [this](const test_http::PeerRequest&, test_http::Link& link) {
              // Counted only once a request has arrived over the encrypted link, so a refused
              // handshake leaves the counter at 0.
              ++requests;
              link.send(test_http::reply_text(
                  200, "application/json",
                  R"({"ok": true, "email": "a@b", "content": [{"type": "text", "text": "hi"}]})"));
            },
            test_http::TlsFiles{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()}) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(peer_.port()); }
  int port() const { return peer_.port(); }
  std::atomic<int> requests{0};

 private:
  test_http::Peer peer_;
};

// Gives each test a fresh directory with two certificates and an environment without proxies.
// ai.cpp keeps the first base address it reads, so a later test in the same process would still
// call the first test's port; each test needs a process of its own.
class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qorl-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, hence the mutable string that is read
    // back below.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    make_certificate(dir_, "right", "IP:127.0.0.1");
    make_certificate(dir_, "wrong", "DNS:other.example");
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("SUDO_UID");
    ::setenv("ANTHROPIC_API_KEY", "sk-tls-test", 1);
    // Proxy settings of the machine running the tests would otherwise divert the connections and
    // spoil the counts.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY"})
      ::unsetenv(name);
  }
  void TearDown() override {
    peer::trust_only("");
    fs::remove_all(dir_);
  }

  // Points both clients at server; they fix their base addresses at first use.
  void use(const TlsServer& server, const char* trusted) {
    ::setenv("QORL_API", server.base().c_str(), 1);
    ::setenv("ANTHROPIC_BASE_URL", server.base().c_str(), 1);
    // Must run before the first login or chat of the test, together with the two addresses above.
    peer::trust_only((dir_ / trusted).string());
  }

  fs::path dir_;
};

TEST_F(TlsPeer, UntrustedCertificateIsRefusedBeforeAnythingIsSent) {
  TlsServer server(dir_, "right");
  use(server, "wrong.pem");  // trusts another certificate only
  const AuthResult signed_in = login("a@b", "secret");
  EXPECT_FALSE(signed_in.ok);
  // Login reports the refused certificate with its general connection message, whereas the
  // assistant names the secure connection as the cause.
  EXPECT_EQ(signed_in.reply["error"], "Can't reach Qorl. Check your connection.");
  const AiAnswer answer = chat(json::array());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "Secure connection to the Claude API failed.");
  // Neither the password nor the API key left the client, as no request was received.
  EXPECT_EQ(server.requests, 0);
}

TEST_F(TlsPeer, TrustedCertificateForAnotherNameIsRefused) {
  TlsServer server(dir_, "wrong");
  // The served certificate is the trusted one here, so the name mismatch is the only reason left
  // to refuse.
  use(server, "wrong.pem");
  EXPECT_FALSE(login("a@b", "secret").ok);
  EXPECT_FALSE(chat(json::array()).ok);
  EXPECT_EQ(server.requests, 0);
}

// The counterpart to the refusals: with trust and name both right, the same calls succeed, which
// shows that the refusals come from the checks and not from a broken setup.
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

// curl's proxy variables, both spellings: the connection goes through the proxy
// (certificate checks and all), unless NO_PROXY names the host.
TEST_F(TlsPeer, ProxyFromTheEnvironmentCarriesTheRequestUnlessNoProxyNamesTheHost) {
  TlsServer server(dir_, "right");
  use(server, "right.pem");
  // The form in which the proxy is asked for a tunnel: host and port, without a scheme.
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(variable);
    // A new proxy for each spelling, so its list of targets starts empty.
    test_http::ConnectProxy proxy;
    const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
    ::setenv(variable, address.c_str(), 1);
    EXPECT_TRUE(login("a@b", "secret").ok);
    EXPECT_TRUE(chat(json::array()).ok);
    // login and chat each open their own tunnel, so the same target appears twice.
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target, target}));

    // The proxy variable stays set in this loop, so only the bypass variable can explain a direct
    // connection.
    for (const char* bypass : {"NO_PROXY", "no_proxy"}) {
      ::setenv(bypass, "127.0.0.1", 1);
      EXPECT_TRUE(login("a@b", "secret").ok) << bypass;
      EXPECT_TRUE(chat(json::array()).ok) << bypass;
      // Still the two tunnels from before: the bypassed calls succeeded without adding one.
      EXPECT_EQ(proxy.targets().size(), 2u) << bypass;
      ::unsetenv(bypass);
    }
    ::unsetenv(variable);
  }
  // Each of the two proxy spellings makes 2 requests through the proxy and 2 for each of the two
  // bypass spellings: 2 * (2 + 4) = 12.
  EXPECT_EQ(server.requests, 12);
}

// The certificate is checked through the proxy's tunnel as well.
TEST_F(TlsPeer, ThroughAProxyAnUntrustedCertificateIsStillRefused) {
  TlsServer server(dir_, "right");
  use(server, "wrong.pem");
  test_http::ConnectProxy proxy;
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  EXPECT_FALSE(login("a@b", "secret").ok);
  EXPECT_EQ(chat(json::array()).text, "Secure connection to the Claude API failed.");
  // Both attempts got as far as the proxy, so the refusal came from the certificate check inside
  // the tunnel and not from a failed connection.
  EXPECT_EQ(proxy.targets().size(), 2u);
  EXPECT_EQ(server.requests, 0);
}

}  // namespace
}  // namespace qorl
