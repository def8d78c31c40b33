#include "app/ai_routes.h"

#include "app/ai.h"
#include "app/http_json.h"
#include "engine/text.h"

namespace qorl {
namespace {

constexpr size_t kFailureChars = 240;

const std::vector<Field> kChatBody = {{"messages", Kind::object_array}};
const std::vector<Field> kBreachBody = {{"email", Kind::text},
                                        {"findings", Kind::text_array_or_null, false}};

void reply_needs_key(httplib::Response& res, const char* text) {
  reply_json(res, {{"ok", false}, {"needsKey", true}, {"error", text}}, 503);
}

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
    reply_json(res, {{"configured", configured()}, {"model", ai_model()}});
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
    reply_answer(res, breach((*body)["email"].get<std::string>(), body->value("findings", json())),
                 "analysis");
  });
}

}  // namespace qorl
