/*
 * Puts the account functions behind HTTP. Signup and login share one handler, which checks the
 * body, runs the operation and merges its reply with the ok flag; me and logout ignore the request
 * and answer from local state.
 */
#include "app/account/auth_gate_routes.h"

#include "app/account/auth_gate.h"
#include "app/http/http_json.h"

namespace qorl {
namespace {

const std::vector<Field> kAuthBody = {{"email", Kind::text}, {"password", Kind::text}};

// "ok" first, then the keys of the gate's reply object.
http::Reply result_reply(const AuthResult& result, int failure_status) {
  // ordered_json keeps insertion order, so "ok" stays in front; signup's own "ok" is skipped
  // below.
  json out = {{"ok", result.ok}};
  for (const auto& [key, value] : result.reply.items())
    if (key != "ok") out[key] = value;
  return json_reply(out, result.ok ? 200 : failure_status);
}

using Operation = AuthResult (*)(std::string_view, std::string_view);

Route credentials_route(const char* path, Operation operation, int failure_status) {
  // Captured by value, since the handler outlives this call.
  return {path, "POST", Lane::peer, [operation, failure_status](const http::Request& req) {
            http::Reply refusal;
            const auto body = check_body(req.body, kAuthBody, refusal);
            if (!body) return refusal;
            // get_ref throws on a non-string, which kAuthBody has ruled out; the references stay
            // valid while body lives.
            const auto& email = (*body)["email"].get_ref<const std::string&>();
            const auto& password = (*body)["password"].get_ref<const std::string&>();
            return result_reply(operation(email, password), failure_status);
          }};
}

}  // namespace

std::vector<Route> account_routes() {
  return {
      // Reads a private file, of any size the user made it.
      {"/api/auth/me", "GET, HEAD", Lane::local,
       [](const http::Request&) {
         const auto user = current();
         return json_reply({{"authenticated", user.has_value()}, {"user", user.value_or(json())}});
       }},
      credentials_route("/api/auth/signup", signup, 400),
      credentials_route("/api/auth/login", login, 401),
      {"/api/auth/logout", "POST", Lane::peer, [](const http::Request&) { return json_reply(logout()); }},
  };
}

}  // namespace qorl
