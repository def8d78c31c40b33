/*
 * Turns a chat or a breach question into one POST to the Messages API and its reply into plain
 * text. chat and breach trim their input and choose the prompt and token limit, then both go
 * through call(), which looks up the key, sends the request and reports each failure it detects as
 * an AiAnswer with ok false. The base address and the model are read from the environment once and
 * kept for the life of the process, unlike the key.
 */
#include "app/assistant/ai.h"

#include "app/account/auth_gate.h"
#include "app/assistant/assistant_key.h"

#include <cstdlib>

#include "app/account/base_url.h"
#include "app/account/peer_client.h"
#include "engine/json_depth.h"
#include "engine/json_set.h"
#include "engine/text.h"

namespace qorl {
namespace {

constexpr const char* kDefaultModel = "claude-sonnet-5";
constexpr const char* kVersion = "2023-06-01";
// Anthropic's API host; ANTHROPIC_BASE_URL replaces it, as in Anthropic's own clients.
constexpr const char* kDefaultBase = "https://api.anthropic.com";
constexpr const char* kMessagesPath = "/v1/messages";
constexpr int kTimeoutSeconds = 60;
constexpr size_t kMessageChars = 6000;
constexpr size_t kMessagesKept = 12;
constexpr size_t kFindingsUsed = 20;
constexpr size_t kErrorDetailChars = 300;
constexpr int kChatTokens = 700;
constexpr int kTriageTokens = 600;

// The lambda runs once, at the first call, and C++ makes that initialisation thread-safe. A later
// change of the variable has no effect in this process. An empty variable counts as unset.
const std::string& api_base() {
  static const std::string value = [] {
    const char* env = std::getenv("ANTHROPIC_BASE_URL");
    return std::string(env != nullptr && *env != '\0' ? env : kDefaultBase);
  }();
  return value;
}

std::string api_key() {
  return assistant_key(std::getenv("ANTHROPIC_API_KEY"), state_dir()).value;
}

// Each listed failure gets a fixed sentence for the page; only the remaining kinds pass on the
// transport's own error text.
std::string network_failure(const peer::Reply& reply) {
  switch (reply.failure) {
    case peer::Failure::bad_address:
      return "ANTHROPIC_BASE_URL is not usable.";
    case peer::Failure::connect:
      return "Could not connect to the Claude API.";
    case peer::Failure::connect_timeout:
      return "Connecting to the Claude API timed out.";
    case peer::Failure::receive:
      return "No reply from the Claude API (timed out or cut off).";
    case peer::Failure::send:
      return "Sending to the Claude API failed.";
    case peer::Failure::tls:
      return "Secure connection to the Claude API failed.";
    case peer::Failure::cancelled:
      return "The request was cancelled.";
    default:
      return "Claude API request failed: " + reply.error;
  }
}

// The joined, trimmed texts of the reply's text blocks.
std::string reply_text(const json& reply) {
  std::string text;
  // value() throws on anything but an object, so an array or a bare number is turned into null
  // first and ends as an empty text.
  const json content = reply.is_object() ? reply.value("content", json()) : json();
  if (!content.is_array()) return text;
  for (const auto& block : content) {
    // type is fetched as json and not as a string: a number there simply compares unequal, while
    // value() with a string default would throw. Blocks are joined with no separator, so "a" and
    // "b" give "ab".
    if (!block.is_object() || block.value("type", json()) != "text") continue;
    const json part = block.value("text", json());
    if (part.is_string()) text += part.get_ref<const std::string&>();
  }
  return nimbret::trim(text);
}

// The key and the address are checked before anything is built, so an unconfigured assistant makes
// no connection. cancelled is handed to the transport, and an empty function is the default.
AiAnswer call(std::string_view system, const json& messages, int max_tokens,
              const Cancelled& cancelled) {
  const std::string key = api_key();
  if (key.empty()) return {false, "AI not configured"};
  const auto base = split_base_url(api_base());
  if (!base) return {false, "ANTHROPIC_BASE_URL is not an http or https address."};

  json body;
  body["model"] = ai_model();
  body["max_tokens"] = max_tokens;
  body["system"] = std::string(system);
  body["messages"] = messages;

  peer::Post post;
  post.url = url_under(*base, kMessagesPath);
  post.headers = {{"x-api-key", key}, {"anthropic-version", kVersion}};
  // Text from the page or a breach list may hold broken UTF-8. The replace handler writes U+FFFD
  // for it, where the default handler would throw.
  post.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  post.seconds = kTimeoutSeconds;
  post.cancelled = cancelled;
  const peer::Reply res = peer::send(post);
  if (res.failure != peer::Failure::none) return {false, network_failure(res)};
  if (res.status < 200 || res.status >= 300) {
    // Invalid bytes are dropped before the cut, so the 300 characters are counted on well-formed
    // text.
    const std::string detail =
        nimbret::first_chars(nimbret::utf8_drop_invalid(res.body), kErrorDetailChars);
    return {false, "Claude API " + std::to_string(res.status) + ": " + detail};
  }
  // The nesting depth is checked before the parser sees the body. A body nested too deeply becomes
  // a discarded value, the same result the non-throwing parse gives for bad JSON, so one test
  // below covers both.
  const json reply = nimbret::json_depth_within(res.body)
                         ? json::parse(res.body, nullptr, false)
                         : json(json::value_t::discarded);
  if (reply.is_discarded()) return {false, "The Claude API reply is not JSON."};
  // Valid JSON without a text block still counts as ok, with an empty text.
  return {true, reply_text(reply)};
}

// A content that is not a JSON string is sent as its JSON text.
std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  return content.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Filters the page's list without changing its order. Only role and content are copied, so other
// fields of a message do not reach the API, and a "system" role is dropped like any unknown one.
json usable_messages(const json& messages) {
  json kept = json::array();
  if (!messages.is_array()) return kept;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const json role = m.value("role", json());
    const json content = m.value("content", json());
    if ((role != "user" && role != "assistant") || !nimbret::is_set(content)) continue;
    // The cut is applied after conversion: a content of [1,2] becomes the text "[1,2]" and is then
    // limited like any other.
    kept.push_back(
        {{"role", role}, {"content", nimbret::first_chars(content_text(content), kMessageChars)}});
  }
  return kept;
}

}  // namespace

std::string ai_model_from(const char* qorl_ai_model) {
  return qorl_ai_model == nullptr ? kDefaultModel : qorl_ai_model;
}

const std::string& ai_model() {
  static const std::string value = ai_model_from(std::getenv("QORL_AI_MODEL"));
  return value;
}

bool configured() { return !api_key().empty(); }

AiAnswer chat(const json& messages, const Cancelled& cancelled) {
  json kept = usable_messages(messages);
  if (kept.empty()) kept.push_back({{"role", "user"}, {"content", "Hi"}});
  json last = json::array();
  // With 15 usable messages start is 3 and indexes 3 to 14 are sent. The comparison comes first
  // because the subtraction is unsigned and would wrap for a list shorter than 12.
  const size_t start = kept.size() > kMessagesKept ? kept.size() - kMessagesKept : 0;
  for (size_t i = start; i < kept.size(); ++i) last.push_back(kept[i]);
  return call(COPILOT_SYSTEM, last, kChatTokens, cancelled);
}

AiAnswer breach(const std::string& email, const json& findings, const Cancelled& cancelled) {
  std::string joined;
  if (findings.is_array()) {
    // Entries past the twentieth are ignored, which bounds the number of findings but not the
    // length of each one. Two findings "A" and "B" join as "A; B".
    for (size_t i = 0; i < findings.size() && i < kFindingsUsed; ++i) {
      if (i) joined += "; ";
      joined += content_text(findings[i]);
    }
  }
  // Null, a value that is not an array and an empty array all lead to the general risk question,
  // so the prompt never announces breaches and then lists none.
  const std::string prompt =
      findings.is_array() && !findings.empty()
          ? "My email " + email + " appeared in these breaches: " + joined +
                ". Give a prioritised, specific plan to secure my accounts."
          : "Assess breach/exposure risk for " + email +
                " assuming typical password reuse, and give a prioritised, specific plan to "
                "reduce my exposure.";
  std::string system(COPILOT_SYSTEM);
  system += TRIAGE_ADDITION;
  // The outer braces are the element list and the inner ones the object, so this is an array
  // holding a single user message.
  return call(system, json::array({{{"role", "user"}, {"content", prompt}}}), kTriageTokens,
              cancelled);
}

}  // namespace qorl
