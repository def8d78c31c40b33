/*
 * Builds the table of assistant routes, each a path, its methods, a lane and a handler that
 * returns a complete reply. Handlers that only touch the key file run in the local lane, and those
 * that wait for the Claude API run in the peer lane. Bodies are checked first, then the key, then
 * the API is called; these steps end in check_body's refusal, 503 or 502 when they fail.
 */
#include "app/assistant/ai_routes.h"

#include "app/assistant/ai.h"

#include <cstdlib>

#include "app/account/auth_gate.h"
#include "app/assistant/assistant_key.h"
#include "app/http/http_json.h"
#include "engine/text.h"

namespace qorl {
namespace {

// A failure text from ai.cpp can be longer than this: "Claude API 500: " takes 16 characters and
// its detail up to 300, so 224 characters of the detail are left here.
constexpr size_t kFailureChars = 240;

const std::vector<Field> kChatBody = {{"messages", Kind::object_array}};
const std::vector<Field> kKeyBody = {{"key", Kind::text}};
const std::vector<Field> kBreachBody = {{"email", Kind::text},
                                        {"findings", Kind::text_array_or_null, false}};

// needsKey sets this reply apart from a failed API call, which has ok false and error too but
// comes with 502.
http::Reply needs_key(const char* text) {
  return json_reply({{"ok", false}, {"needsKey", true}, {"error", text}}, 503);
}

// One look at the key (environment, then the settings file) answers both questions.
json ai_status() {
  const AssistantKey key = assistant_key(std::getenv("ANTHROPIC_API_KEY"), state_dir());
  json status = {{"configured", key.source != KeySource::none}, {"model", ai_model()}};
  status.update(key_summary(key));
  return status;
}

// key is the name of the answer's field in the reply, not an API key.
http::Reply answer_reply(const AiAnswer& answer, const char* key) {
  if (answer.ok) return json_reply({{"ok", true}, {key, answer.text}});
  return json_reply({{"ok", false}, {"error", nimbret::first_chars(answer.text, kFailureChars)}},
                    502);
}

}  // namespace

std::vector<Route> ai_routes() {
  return {
      // Reads (and writes, with its fsync) a private file of any size the user made.
      {"/api/ai/status", "GET, HEAD", Lane::local,
       [](const http::Request&) { return json_reply(ai_status()); }},
      // The page stores and removes the user's own key; the reply is the new status.
      {"/api/ai/key", "POST", Lane::local,
       [](const http::Request& req) {
         // check_body fills refusal when it returns no body, so the handler must return it
         // unchanged and go no further.
         http::Reply refusal;
         const auto body = check_body(req.body, kKeyBody, refusal);
         if (!body) return refusal;
         const std::string key = (*body)["key"].get<std::string>();
         // A key that fails the check is answered here with the reason under "detail", and the
         // settings file is not written.
         if (const std::string problem = key_problem(key); !problem.empty())
           return json_reply({{"detail", problem}}, 422);
         store_assistant_key(state_dir(), key);
         return json_reply(ai_status());
       }},
      {"/api/ai/key/remove", "POST", Lane::local,
       [](const http::Request&) {
         // Removing a key from the settings does not touch the environment, so the status that
         // follows can still say configured.
         forget_assistant_key(state_dir());
         return json_reply(ai_status());
       }},
      {"/api/ai/chat", "POST", Lane::peer,
       [](const http::Request& req) {
         http::Reply refusal;
         const auto body = check_body(req.body, kChatBody, refusal);
         if (!body) return refusal;
         if (!configured()) return needs_key("Set ANTHROPIC_API_KEY to enable Copilot.");
         // A page that gave up on its question stops the API call too.
         return answer_reply(chat((*body)["messages"], [&req] { return req.client_gone(); }),
                             "reply");
       }},
      {"/api/ai/breach", "POST", Lane::peer,
       [](const http::Request& req) {
         http::Reply refusal;
         const auto body = check_body(req.body, kBreachBody, refusal);
         if (!body) return refusal;
         if (!configured()) return needs_key("Set ANTHROPIC_API_KEY to enable AI triage.");
         // The lambda holds req by reference. That is sound because breach returns only after the
         // request has ended, so the callback must not be kept beyond this call.
         return answer_reply(
             breach((*body)["email"].get<std::string>(), body->value("findings", json()),
                    [&req] { return req.client_gone(); }),
             "analysis");
       }},
  };
}

}  // namespace qorl
