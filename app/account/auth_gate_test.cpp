/*
 * Drives the account routes over HTTP against a scripted account service, and checks replies,
 * outgoing requests and the session file together. The suite shares one fake service, one
 * temporary home and one route server, because the code under test caches its address and
 * directory in statics at first use. Each test therefore starts by clearing the state directory
 * and the fake's record rather than by building new ones. A few tests call the functions directly
 * where no HTTP is involved.
 */
#include "app/account/auth_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/account/auth_gate_routes.h"
#include "app/http/fake_http_test.h"

namespace qorl {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttp;
using testing::RouteServer;
using testing::Scripted;

TEST(AccountApi, TrailingSlashesGoAndAbsentMeansDevelopment) {
  EXPECT_EQ(account_api_from(nullptr), "http://127.0.0.1:3009");
  EXPECT_EQ(account_api_from("https://accounts.example//"), "https://accounts.example");
  EXPECT_EQ(account_api_from("http://h:1/base/"), "http://h:1/base");
  EXPECT_EQ(account_api_from(""), "");
}

TEST(NormaliseEmail, TrimsUnicodeSpaceAndLowerCasesUnicode) {
  // In the Greek word the inner sigmas stand before cased letters and become U+03C3, while the
  // last one ends the word and becomes U+03C2. The cases beyond ASCII need one of the UTF-8
  // locales that unicode_ctype tries; its ASCII fallback would leave Ë as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Ann@Example.COM\t\n", "ann@example.com"},
      {"\u00a0ZO\u00cb@X.IO\u2003", "zo\u00eb@x.io"},  // no-break and em space, Ë
      {"\u0130STANBUL", "i\u0307stanbul"},             // İ becomes two code points
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3",
       "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2"},
      {"\U00010400@x", "\U00010428@x"},  // beyond the BMP
      {" \u3000 ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_email(in), out) << in;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plain nlohmann::json sorts its keys, unlike the ordered_json of the code under test. A
// parse(...).dump() comparison therefore checks content but not the order sent; tests that care
// about order compare the raw body.
nlohmann::json parse(const std::string& body) { return nlohmann::json::parse(body); }

// One account service stand-in and one home directory for the whole suite: the gate
// fixes API and STORE_DIR at first use, as the service does at start.
class AuthGate : public ::testing::Test {
 protected:
  // The environment must be complete before anything calls api() or state_dir(), since both keep
  // their first value for the rest of the process.
  static void SetUpTestSuite() {
    account_ = new FakeHttp;
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer of our own.
    std::string pattern = (fs::temp_directory_path() / "qorl-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = new fs::path(pattern);
    ::setenv("HOME", home_->c_str(), 1);
    ::unsetenv("SUDO_UID");  // root through sudo would keep data in that user's home
    // Both trailing slashes must go before the paths are appended.
    ::setenv("QORL_API", (account_->base() + "//").c_str(), 1);
    routes_ = new RouteServer(account_routes());
  }
  // The route server goes first, because its handlers call the fake service.
  static void TearDownTestSuite() {
    delete routes_;
    delete account_;
    fs::remove_all(*home_);
    delete home_;
  }
  // Removing .qorl signs the previous test's user out; the cached directory path stays valid
  // because the home directory itself remains.
  void SetUp() override {
    fs::remove_all(*home_ / ".qorl");
    account_->forget();
    account_->script({});
  }

  static fs::path session_path() { return *home_ / ".qorl" / "session.json"; }

  static test_http::Result post(const char* path, const std::string& body) {
    return routes_->client().Post(path, body, "application/json");
  }
  // Dereferences the result unchecked, so it is only for use while the route server answers.
  static nlohmann::json me() { return parse(routes_->client().Get("/api/auth/me")->body); }

  // The address posted does not matter: the session takes its e-mail from the scripted reply.
  // Forgetting the request afterwards lets callers count theirs from zero.
  static void sign_in_as(const std::string& email) {
    account_->script({200, nlohmann::json{{"ok", true}, {"email", email}, {"user_id", 7}}.dump()});
    ASSERT_EQ(post("/api/auth/login", R"({"email": "x@y", "password": "p"})")->status, 200);
    account_->forget();
  }

  static inline FakeHttp* account_ = nullptr;
  static inline fs::path* home_ = nullptr;
  static inline RouteServer* routes_ = nullptr;
};

TEST_F(AuthGate, LoginSendsNormalisedEmailAndUntouchedPasswordThenSavesSession) {
  account_->script({200, R"({"ok": true, "email": "zo\u00eb@example.com", "user_id": "u-1",
                             "access_token": "AT-secret", "refresh_token": "RT-secret",
                             "expires_at": 1718003600, "extra": 1})"});
  const auto res = post("/api/auth/login",
                        R"({"email": "  Zo\u00cb@Example.COM ", "password": "  pa ss  ", "x": 1})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Compared as raw text, which also fixes "ok" as the first key and ë as plain UTF-8.
  EXPECT_EQ(res->body, R"({"ok":true,"email":"zoë@example.com"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  const auto sent = account_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/auth/login");
  EXPECT_EQ(sent[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(parse(sent[0].body).dump(), R"({"email":"zoë@example.com","password":"  pa ss  "})");

  const std::string text = read_file(session_path());
  // The file's format differs from the HTTP replies: a space follows each comma and colon, and
  // characters outside ASCII are escaped. The pattern also fixes the key order and asks for a
  // fraction in savedAt.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"email": "zo\\u00eb@example\.com", "user_id": "u-1", )"
                       R"("access_token": "AT-secret", "refresh_token": "RT-secret", )"
                       R"("expires_at": 1718003600, "savedAt": \d{10}\.\d+\})")))
      << text;
  const double saved = parse(text)["savedAt"];
  EXPECT_NEAR(saved, static_cast<double>(::time(nullptr)), 5.0);
  struct stat st;
  ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so exactly owner read and
  // write is accepted.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(me().dump(),
            R"({"authenticated":true,"user":{"email":"zoë@example.com","user_id":"u-1"}})");
  // The user's secrets stay in the file: never echoed by a route.
  for (const char* secret : {"pa ss", "AT-secret", "RT-secret"}) {
    EXPECT_EQ(res->body.find(secret), std::string::npos);
    EXPECT_EQ(me().dump().find(secret), std::string::npos);
  }
}

TEST_F(AuthGate, SignupSendsCredentialsAndNeverSignsIn) {
  // The reply carries a token on purpose: even then no session file may appear. The service's 201
  // also turns into the route's own 200.
  account_->script({201, R"({"ok": true, "user_id": "u-2", "access_token": "AT"})"});
  const auto res = post("/api/auth/signup", R"({"email": "New@X.io", "password": "   "})");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  const auto sent = account_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/auth/signup");
  EXPECT_EQ(parse(sent[0].body).dump(), R"({"email":"new@x.io","password":"   "})");
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_EQ(me().dump(), R"({"authenticated":false,"user":null})");
}

// One request body and one scripted answer, run through both routes. The expected texts are
// separate because the fallback differs when the service gives no error of its own.
struct FailureCase {
  const char* name;
  std::string body;  // the local request
  Scripted reply;    // the account service's answer
  bool sent;         // whether the account service is asked
  const char* signup_error;
  const char* login_error;
};

TEST_F(AuthGate, FailuresAnswerTheirTextsAndKeepTheEarlierSession) {
  // Together the rows take each way out of the shared path: refusal before sending, no answer, a
  // body that is not JSON, the service's own error, and the fallback text. In "neither ok nor
  // error" the 0 and the "" are both present but count as unset.
  const std::vector<FailureCase> cases = {
      {"blank e-mail",
       R"({"email": " \u00a0 ", "password": "p"})",
       {},
       false,
       "Email and password are required.",
       "Email and password are required."},
      {"empty password",
       R"({"email": "a@b", "password": ""})",
       {},
       false,
       "Email and password are required.",
       "Email and password are required."},
      {"no answer",
       R"({"email": "a@b", "password": "p"})",
       {.status = 200, .cut_off = true},
       true,
       "Can't reach Qorl. Check your connection.",
       "Can't reach Qorl. Check your connection."},
      {"error status, not JSON",
       R"({"email": "a@b", "password": "p"})",
       {502, "<html>bad gateway</html>", "text/html"},
       true,
       "Server error.",
       "Server error."},
      {"success status, not JSON",
       R"({"email": "a@b", "password": "p"})",
       {200, "okay"},
       true,
       "Server error.",
       "Server error."},
      {"service's error",
       R"({"email": "a@b", "password": "p"})",
       {409, R"({"ok": false, "error": "Email already registered."})"},
       true,
       "Email already registered.",
       "Email already registered."},
      {"neither ok nor error",
       R"({"email": "a@b", "password": "p"})",
       {200, R"({"ok": 0, "error": ""})"},
       true,
       "Could not create account.",
       "Wrong email or password."},
      {"redirect (answered, not followed)",
       R"({"email": "a@b", "password": "p"})",
       {.status = 302,
        .body = "Moved",
        .content_type = "text/plain",
        .headers = {{"Location", account_->base() + "/api/auth/elsewhere"}}},
       true,
       "Server error.",
       "Server error."},
      {"ok false under a success status",
       R"({"email": "a@b", "password": "p"})",
       {200, R"({"ok": false})"},
       true,
       "Could not create account.",
       "Wrong email or password."},
  };
  // A session exists before the first failure, so the comparison at the end shows that failed
  // logins neither replace nor delete it.
  sign_in_as("earlier@x.io");
  const std::string earlier = read_file(session_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    account_->script(c.reply);
    for (const auto& [path, status, error] : {std::tuple{"/api/auth/signup", 400, c.signup_error},
                                              std::tuple{"/api/auth/login", 401, c.login_error}}) {
      // Cleared for each route so that the count below belongs to one request. For the redirect
      // row, a count of 1 shows that the Location was not followed.
      account_->forget();
      const auto res = post(path, c.body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status) << path;
      EXPECT_EQ(parse(res->body), (nlohmann::json{{"ok", false}, {"error", error}})) << path;
      EXPECT_EQ(account_->requests().size(), c.sent ? 1u : 0u) << path;
    }
  }
  EXPECT_EQ(read_file(session_path()), earlier);
  EXPECT_EQ(me()["user"]["email"], "earlier@x.io");
}

TEST_F(AuthGate, SuccessIsDecidedByOkAloneNotByStatus) {
  // The status is 500 and an error text is present, yet the set "ok" wins and both routes answer
  // 200.
  account_->script({500, R"({"ok": true, "email": "a@b", "error": "ignored"})"});
  EXPECT_EQ(post("/api/auth/login", R"({"email": "a@b", "password": "p"})")->status, 200);
  EXPECT_EQ(post("/api/auth/signup", R"({"email": "a@b", "password": "p"})")->status, 200);
  EXPECT_EQ(me()["user"]["email"], "a@b");
}

TEST_F(AuthGate, SignInWithoutEmailWritesNullEmailAndCountsAsSignedOut) {
  // The login itself succeeds and writes its file, but current() requires a set e-mail, so the
  // next /me reports nobody signed in. The absent members show up as null in the file.
  account_->script({200, R"({"ok": true, "user_id": 5})"});
  const auto res = post("/api/auth/login", R"({"email": "a@b", "password": "p"})");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true,"email":null})");
  EXPECT_THAT(read_file(session_path()),
              ::testing::StartsWith(R"({"email": null, "user_id": 5, "access_token": null, )"
                                    R"("refresh_token": null, "expires_at": null, "savedAt": )"));
  EXPECT_EQ(me().dump(), R"({"authenticated":false,"user":null})");
}

TEST_F(AuthGate, LogoutDeletesTheSessionLocallyAndAlwaysAnswersSignedOut) {
  // The second round shows that signing out with no session is no error. The request body is not
  // JSON because this route never reads it.
  for (int round = 0; round < 2; ++round) {  // with a session, then without one
    if (round == 0) sign_in_as("a@b");
    const auto res = post("/api/auth/logout", "not even JSON");
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"authenticated":false})");
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_TRUE(account_->requests().empty());
  }
  // Copies of the tokens that a killed sign-in left go with every sign-out, and
  // when the gate starts.
  for (const bool at_start : {true, false}) {
    sign_in_as("a@b");
    // Shaped like a leftover temporary: a hidden file beside session.json, with a suffix after its
    // name.
    const fs::path stale = session_path().parent_path() / ".session.json.deadbeef00000000";
    std::ofstream(stale) << R"({"access_token": "secret"})";
    if (at_start) {
      start_gate();
      // The start-up sweep takes the leftover but keeps the user signed in; only a sign-out
      // removes both.
      EXPECT_TRUE(fs::exists(session_path()));
    } else {
      EXPECT_EQ(post("/api/auth/logout", "")->status, 200);
      EXPECT_FALSE(fs::exists(session_path()));
    }
    EXPECT_FALSE(fs::exists(stale));
  }
  EXPECT_EQ(me().dump(), R"({"authenticated":false,"user":null})");
}

TEST_F(AuthGate, MeReadsOnlyTheLocalFile) {
  fs::create_directories(session_path().parent_path());
  // The file is written by hand, so no login shapes its content. An e-mail alone is enough to be
  // signed in, with user_id then null; an empty e-mail, an array that merely contains "email" and
  // broken JSON all read as signed out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"email": "s@x", "user_id": 3, "savedAt": 1.5})",
       R"({"authenticated":true,"user":{"email":"s@x","user_id":3}})"},
      {R"({"email": "s@x"})", R"({"authenticated":true,"user":{"email":"s@x","user_id":null}})"},
      {R"({"email": ""})", R"({"authenticated":false,"user":null})"},
      {R"(["email"])", R"({"authenticated":false,"user":null})"},
      {"{broken", R"({"authenticated":false,"user":null})"},
  };
  for (const auto& [file, reply] : cases) {
    std::ofstream(session_path(), std::ios::trunc) << file;
    EXPECT_EQ(me().dump(), reply) << file;
  }
  EXPECT_TRUE(account_->requests().empty());
}

TEST_F(AuthGate, BodiesThatDoNotMatchAreRefusedBeforeTheService) {
  for (const char* body : {R"({"email": "a@b"})", R"({"email": 1, "password": "p"})", "[]", "x"}) {
    for (const char* path : {"/api/auth/signup", "/api/auth/login"}) {
      // 422 comes from the body check, before the operation runs, which keeps it apart from the
      // 400 and 401 of a failed sign-up or login.
      EXPECT_EQ(post(path, body)->status, 422) << path << " " << body;
    }
  }
  EXPECT_TRUE(account_->requests().empty());
}

TEST_F(AuthGate, UnwritableSessionFailsTheRequestAndRecordsNothing) {
  // The state directory becomes a symbolic link to a directory that does exist, so the write fails
  // because of the link and not for want of a target.
  const fs::path elsewhere = *home_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, *home_ / ".qorl");
  account_->script({200, R"({"ok": true, "email": "a@b"})"});
  const auto res = post("/api/auth/login", R"({"email": "a@b", "password": "p"})");
  // The service accepted the login, but write_session throws before login can return its success,
  // and the route answers 500.
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("\"ok\":true"), std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere / "session.json"));
  // fs::remove deletes the link itself and leaves its target for the next line.
  fs::remove(*home_ / ".qorl");
  fs::remove_all(elsewhere);
}

TEST_F(AuthGate, ConcurrentSignInsLeaveOneWholeSession) {
  account_->script({200, R"({"ok": true, "email": "race@x", "access_token": "tok"})"});
  std::vector<std::thread> threads;
  // Four threads with five logins each make 20 writes that compete for the same file.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      for (int n = 0; n < 5; ++n)
        EXPECT_EQ(post("/api/auth/login", R"({"email": "race@x", "password": "p"})")->status, 200);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(me()["user"]["email"], "race@x");
  // The iterator leaves out "." and "..", so a count of 1 means session.json alone, with no
  // temporary left by any of the 20 logins.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(session_path().parent_path()), fs::directory_iterator()),
      1);
}

// The 12 s limit: a slow but timely service still works, a silent one is "no answer".
TEST_F(AuthGate, WaitsTwelveSecondsForTheService) {
  account_->script({.status = 200, .body = R"({"ok": true})", .delay = std::chrono::seconds(2)});
  EXPECT_EQ(post("/api/auth/signup", R"({"email": "a@b", "password": "p"})")->status, 200);
  account_->script({.status = 200, .body = R"({"ok": true})", .delay = std::chrono::seconds(14)});
  const auto start = std::chrono::steady_clock::now();
  const auto res = post("/api/auth/signup", R"({"email": "a@b", "password": "p"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(parse(res->body)["error"], "Can't reach Qorl. Check your connection.");
  // The lower bound leaves a second of slack below the limit of 12. The upper bound lies at the
  // scripted delay of 14, so passing it shows that the client gave up before the reply was due.
  EXPECT_GE(waited, std::chrono::seconds(11));
  EXPECT_LT(waited, std::chrono::seconds(14));
}

// The limit is for the whole request, not for each read: a service that trickles its
// reply a byte a second is given up on all the same.
TEST_F(AuthGate, TwelveSecondsHoldAgainstAReplyTrickledAByteASecond) {
  account_->script({.trickle = true});
  const auto res = post("/api/auth/login", R"({"email": "a@b", "password": "p"})");
  ASSERT_TRUE(res);
  // Giving up counts as a failed login, hence 401 with the unreachable text, although part of a
  // reply had arrived.
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(parse(res->body)["error"], "Can't reach Qorl. Check your connection.");
  // More than zero shows that the reply had begun, so it was not a failed connection that ended
  // the request. A limit on idle time alone would never fire here, as each byte would restart it.
  EXPECT_GT(account_->trickled(), 0);
  EXPECT_LT(account_->trickled(), 1000);  // the reply was still coming
  EXPECT_FALSE(fs::exists(session_path()));
}

}  // namespace
}  // namespace qorl
