/*
 * Answers the assistant's HTTP requests on a cpp-httplib server. A POST that carries a body passes
 * check_body before its handler reads a field. The chat and breach handlers then ask configured()
 * before they call the API, so a missing key gives 503 with needsKey, while a call that fails
 * gives 502. The key handlers change the stored key first and build the status afterwards, so the
 * page sees the result of its own change.
 */
#include "app/ai_routes.h"

#include "app/ai.h"

#include <cstdlib>

#include "app/assistant_key.h"
#include "app/auth_gate.h"
#include "app/http_json.h"
#include "engine/text.h"

namespace qorl {
namespace {

constexpr size_t kFailureChars = 240;

const std::vector<Field> kChatBody = {{"messages", Kind::object_array}};
const std::vector<Field> kKeyBody = {{"key", Kind::text}};
const std::vector<Field> kBreachBody = {{"email", Kind::text},
                                        {"findings", Kind::text_array_or_null, false}};

void reply_needs_key(httplib::Response& res, const char* text) {
  reply_json(res, {{"ok", false}, {"needsKey", true}, {"error", text}}, 503);
}

// update() merges the members of the key summary into the same flat object, beside configured and
// model.
json ai_status() {
  json status = {{"configured", configured()}, {"model", ai_model()}};
  status.update(key_summary(assistant_key(std::getenv("ANTHROPIC_API_KEY"), state_dir())));
  return status;
}

// key names the field that carries the answer, "reply" for a chat and "analysis" for a triage.
// Failure texts are cut to kFailureChars before they go out.
void reply_answer(httplib::Response& res, const AiAnswer& answer, const char* key) {
  if (answer.ok) {
    reply_json(res, {{"ok", true}, {key, answer.text}});
  } else {
    reply_json(res, {{"ok", false}, {"error", nimbret::first_chars(answer.text, kFailureChars)}},
               502);
  }
}

}  // namespace

void add_ai_routes(httplib::Server& server) {
  server.Get("/api/ai/status", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, ai_status());
  });
  // The page stores and removes the user's own key; the reply is the new status.
  server.Post("/api/ai/key", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = check_body(req, res, kKeyBody);
    if (!body) return;
    const std::string key = (*body)["key"].get<std::string>();
    // The check comes before the store, so a refused key leaves the stored one untouched.
    if (const std::string problem = key_problem(key); !problem.empty())
      return reply_json(res, {{"detail", problem}}, 422);
    store_assistant_key(state_dir(), key);
    reply_json(res, ai_status());
  });
  server.Post("/api/ai/key/remove", [](const httplib::Request&, httplib::Response& res) {
    forget_assistant_key(state_dir());
    reply_json(res, ai_status());
  });
  server.Post("/api/ai/chat", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = check_body(req, res, kChatBody);
    if (!body) return;
    if (!configured()) return reply_needs_key(res, "Set ANTHROPIC_API_KEY to enable Copilot.");
    reply_answer(res, chat((*body)["messages"]), "reply");
  });
  server.Post("/api/ai/breach", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = check_body(req, res, kBreachBody);
    if (!body) return;
    if (!configured()) return reply_needs_key(res, "Set ANTHROPIC_API_KEY to enable AI triage.");
    // findings may be left out of the body; value() then passes null, where operator[] on a const
    // object needs the key to exist.
    reply_answer(res, breach((*body)["email"].get<std::string>(), body->value("findings", json())),
                 "analysis");
  });
}

}  // namespace qorl
