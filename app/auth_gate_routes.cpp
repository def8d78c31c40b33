/*
 * Maps the account endpoints to the gate's operations. Signup and login share one handler factory,
 * which checks the body, runs the operation and turns its result into JSON with 200 or the route's
 * own failure status.
 */
#include "app/auth_gate_routes.h"

#include "app/auth_gate.h"
#include "app/http_json.h"

namespace qorl {
namespace {

const std::vector<Field> kAuthBody = {{"email", Kind::text}, {"password", Kind::text}};

// "ok" first, then the keys of the gate's reply object.
void reply_result(httplib::Response& res, const AuthResult& result, int failure_status) {
  json out = {{"ok", result.ok}};
  // The gate's own "ok" is skipped, so result.ok decides both the field and the status.
  for (const auto& [key, value] : result.reply.items())
    if (key != "ok") out[key] = value;
  reply_json(res, out, result.ok ? 200 : failure_status);
}

using Operation = AuthResult (*)(std::string_view, std::string_view);

// The returned handler outlives this call, so it captures the function pointer and the status by
// value.
httplib::Server::Handler credentials_route(Operation operation, int failure_status) {
  return [operation, failure_status](const httplib::Request& req, httplib::Response& res) {
    const auto body = check_body(req, res, kAuthBody);
    if (!body) return;
    // These references point into body, which lives until the handler ends, so the password is not
    // copied here.
    const auto& email = (*body)["email"].get_ref<const std::string&>();
    const auto& password = (*body)["password"].get_ref<const std::string&>();
    reply_result(res, operation(email, password), failure_status);
  };
}

}  // namespace

void add_account_routes(httplib::Server& server) {
  server.Get("/api/auth/me", [](const httplib::Request&, httplib::Response& res) {
    const auto user = current();
    // user is null when nobody is signed in.
    reply_json(res, {{"authenticated", user.has_value()}, {"user", user.value_or(json())}});
  });
  server.Post("/api/auth/signup", credentials_route(signup, 400));
  server.Post("/api/auth/login", credentials_route(login, 401));
  server.Post("/api/auth/logout",
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, logout()); });
}

}  // namespace qorl
