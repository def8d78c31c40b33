/*
 * Checks a walk request's body and then its values before the engine sees them, and shapes each
 * engine answer, with the walk running at that moment, into one JSON reply.
 */
#include "app/service/walk_api.h"

namespace qorl {
namespace {

http::Reply walk_reply(const nimbret::WalkAnswer& answer) {
  // Success is tested first, so the conflict flag counts only for a failed outcome: failed with
  // conflict gives 409, failed without it 500.
  const int status = answer.outcome.ok ? 200 : answer.conflict ? 409 : 500;
  // The walk is read again after the engine call, so even a failed reply shows what is running
  // now.
  return json_reply(json{{"ok", answer.outcome.ok},
                         {"message", answer.outcome.message},
                         {"walk", answer_walk(nimbret::walking())}},
                    status);
}

http::Reply start_or_renew(const http::Request& req) {
  http::Reply refusal;
  const auto body =
      check_body(req.body, {{"heading", Kind::number}, {"speed", Kind::number}}, refusal);
  // The body may be dereferenced only past this point.
  if (!body) return refusal;
  const double heading = (*body)["heading"], speed = (*body)["speed"];
  // The same check as the engine's, answered as a refused body.
  const nimbret::Outcome checked = nimbret::check_walk(heading, speed);
  if (!checked.ok) return json_reply(json{{"detail", checked.message}}, 422);
  return walk_reply(nimbret::walk(heading, speed));
}

}  // namespace

std::vector<Route> walk_routes() {
  // The engine lane: a new walk's first step waits for the session's answer.
  return {
      {"/api/walk", "POST", Lane::engine, start_or_renew},
      {"/api/walk/stop", "POST", Lane::engine,
       [](const http::Request&) { return walk_reply(nimbret::stop_walk()); }},
  };
}

json answer_walk(const std::optional<nimbret::Walking>& walking) {
  // Becomes JSON null, so the "walk" key stays present when nothing runs.
  if (!walking) return nullptr;
  return json{{"heading", walking->heading},
              {"speed", walking->speed},
              {"interval", walking->interval},
              {"steps", walking->steps}};
}

}  // namespace qorl
