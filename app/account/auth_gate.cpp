/*
 * Turns an e-mail address and a password into one POST to the account service and, for a login,
 * into a session file that later decides who is signed in. signup and login take the same path:
 * normalise the address, refuse empty input without a request, post, then judge the reply by its
 * "ok" member. post folds connection failures and unreadable replies into the same {ok, error}
 * shape, so its callers handle one kind of result. login, logout and start_gate hold session_mutex
 * while they change the state directory; current reads it without the lock.
 */
#include "app/account/auth_gate.h"

#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "app/account/base_url.h"
#include "app/account/peer_client.h"
#include "app/account/session_file.h"
#include "app/platform/platform.h"
#include "engine/json_depth.h"
#include "engine/json_set.h"
#include "engine/text.h"

namespace qorl {
namespace {

constexpr const char* kDevelopmentApi = "http://127.0.0.1:3009";
constexpr int kTimeoutSeconds = 12;
constexpr const char* kRequired = "Email and password are required.";
constexpr const char* kUnreachable = "Can't reach Qorl. Check your connection.";
constexpr const char* kServerError = "Server error.";

// API and STORE_DIR are fixed once, at the first use after the service starts.
const std::string& api() {
  static const std::string value = account_api_from(std::getenv("QORL_API"));
  return value;
}

// A sign-out sweeps the temporaries, so it must not meet a sign-in's file in the
// middle of being written.
std::mutex session_mutex;

// --- Unicode lower case ------------------------------------------------------------

// The C library's full Unicode case tables, whatever the process locale is.
locale_t unicode_ctype() {
  // The first name the system knows wins. With none installed the result is the null locale, which
  // must not reach towlower_l, so every user tests for it and falls back to ASCII rules.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return loc;
}

char32_t to_lower(char32_t c) {
  const locale_t loc = unicode_ctype();
  if (loc != static_cast<locale_t>(0)) return static_cast<char32_t>(::towlower_l(c, loc));
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool is_cased(char32_t c) {
  const locale_t loc = unicode_ctype();
  // Setting bit 0x20 folds ASCII capitals onto small letters: 'A' (0x41) becomes 'a' (0x61), so
  // one range test covers both cases.
  if (loc == static_cast<locale_t>(0)) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  // A character counts as cased when either mapping changes it; a digit or "@" maps to itself both
  // ways.
  return ::towlower_l(c, loc) != c || ::towupper_l(c, loc) != c;
}

// The common case-ignorable characters: apostrophes, dots, colons and combining marks.
bool is_case_ignorable(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xAD || c == 0xB7 ||
         c == 0x2019 || (c >= 0x300 && c <= 0x36F);
}

// Capital sigma ends a word as the final form "ς".
bool is_final_sigma(const std::u32string& s, size_t i) {
  // Looks past ignorable characters on both sides: a cased letter must come before and none may
  // follow. In "ΟΣ@x" the "@" is not cased, so the sigma is final; in "ΟΣ.GR" the dot is skipped,
  // G is found, and it is not. A sigma with nothing before it is never final.
  size_t j = i;
  while (j > 0 && is_case_ignorable(s[j - 1])) --j;
  if (j == 0 || !is_cased(s[j - 1])) return false;
  size_t k = i + 1;
  while (k < s.size() && is_case_ignorable(s[k])) ++k;
  return k == s.size() || !is_cased(s[k]);
}

// Works on whole code points, because the sigma rule needs the neighbours of a character. The
// input must already be valid UTF-8.
std::string unicode_lower(std::string_view valid_utf8) {
  const std::u32string s = nimbret::code_points(valid_utf8);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Handled apart because towlower_l can return only a single code point.
    if (s[i] == 0x130) {  // "İ" lower-cases to two code points: i and a combining dot
      out += "i\xCC\x87";
    } else if (s[i] == 0x3A3) {
      nimbret::append_utf8(out, is_final_sigma(s, i) ? 0x3C2 : 0x3C3);
    } else {
      nimbret::append_utf8(out, to_lower(s[i]));
    }
  }
  return out;
}

// --- the account service ---------------------------------------------------------

json failure(const char* text) { return {{"ok", false}, {"error", text}}; }

// POSTs payload to API + path. The HTTP status (0 when no answer came) and the reply
// object; a body that is not a JSON object reads as "Server error.".
std::pair<int, json> post(const std::string& path, const json& payload) {
  const auto base = split_base_url(api());
  if (!base) return {0, failure(kUnreachable)};
  peer::Post post;
  post.url = url_under(*base, path);
  // With the replace handler, invalid UTF-8 in the password becomes U+FFFD; the default handler
  // would throw from dump.
  post.body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  post.seconds = kTimeoutSeconds;
  const peer::Reply res = peer::send(post);
  if (res.failure != peer::Failure::none) return {0, failure(kUnreachable)};
  // The nesting depth is checked on the raw text, before parse builds a tree from it.
  if (!nimbret::json_depth_within(res.body)) return {res.status, failure(kServerError)};
  // The false turns parse exceptions off, so malformed text comes back as a discarded value for
  // the next test.
  json reply = json::parse(res.body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return {res.status, failure(kServerError)};
  return {res.status, std::move(reply)};
}

json credentials(const std::string& email, std::string_view password) {
  return {{"email", email}, {"password", std::string(password)}};
}

// Passes on the service's own error value, whatever its JSON type; a missing or unset one, such as
// "", gives the fallback text. The reply must be an object, which post guarantees, since value()
// throws on other types.
json error_of(const json& reply, const char* otherwise) {
  const json error = reply.value("error", json());
  return nimbret::is_set(error) ? error : json(otherwise);
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string account_api_from(const char* qorl_api) {
  std::string value = qorl_api == nullptr ? kDevelopmentApi : qorl_api;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// Repair comes first because unicode_lower relies on valid UTF-8.
std::string normalise_email(std::string_view email) {
  return unicode_lower(nimbret::trim(nimbret::utf8_repair(email)));
}

AuthResult signup(std::string_view email, std::string_view password) {
  const std::string address = normalise_email(email);
  // The password is only tested for being empty, never trimmed: three spaces are a password and
  // are sent as they are.
  if (address.empty() || password.empty()) return {false, {{"error", kRequired}}};
  const json reply = post("/api/auth/signup", credentials(address, password)).second;
  // The rest of the reply is dropped here, so tokens sent with a sign-up are neither stored nor
  // returned.
  if (nimbret::is_set(reply.value("ok", json()))) return {true, {{"ok", true}}};
  return {false, {{"error", error_of(reply, "Could not create account.")}}};
}

AuthResult login(std::string_view email, std::string_view password) {
  const std::string address = normalise_email(email);
  if (address.empty() || password.empty()) return {false, {{"error", kRequired}}};
  const json reply = post("/api/auth/login", credentials(address, password)).second;
  if (!nimbret::is_set(reply.value("ok", json())))
    return {false, {{"error", error_of(reply, "Wrong email or password.")}}};
  // Only these five members are kept, in this order; one that the service left out is stored as
  // null.
  json record;
  for (const char* key : {"email", "user_id", "access_token", "refresh_token", "expires_at"})
    record[key] = reply.value(key, json());
  record["savedAt"] = now_seconds();
  {
    // The lock is taken only after the service has answered, so a slow sign-in does not hold up a
    // sign-out.
    std::lock_guard<std::mutex> lock(session_mutex);
    write_session(state_dir(), session_text(record));
  }
  // Reached only when the file was written, as write_session throws otherwise. The address is the
  // one the service returned, not the one typed in, and may be null.
  return {true, {{"email", record["email"]}}};
}

std::optional<json> current() {
  const auto session = read_session(state_dir());
  // is_object must come before value(), which throws on an array or a number. A session with no
  // usable e-mail counts as signed out.
  if (!session || !session->is_object() || !nimbret::is_set(session->value("email", json())))
    return std::nullopt;
  return json{{"email", (*session)["email"]}, {"user_id", session->value("user_id", json())}};
}

const std::string& state_dir() {
  static const std::string value = platform::data_home() + "/.qorl";
  return value;
}

json logout() {
  std::lock_guard<std::mutex> lock(session_mutex);
  remove_session(state_dir());
  return {{"authenticated", false}};
}

void start_gate() {
  // No other sign-in or sign-out can be changing the directory during the sweep. The session file
  // itself stays.
  std::lock_guard<std::mutex> lock(session_mutex);
  remove_private_temporaries(state_dir());
}

}  // namespace qorl
