// The bodies of the service's JSON routes: each route's record checked as the route
// checks it, then what the route reads from the checked body (a route's plan). The
// first byte picks the route, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/account/auth_gate.h"
#include "app/assistant/assistant_key.h"
#include "app/http/http_json.h"
#include "app/service/route_api.h"

namespace {

using qorl::Field;
using qorl::Kind;

// The records of POST /api/set, /api/route, /api/ai/key, /api/ai/chat,
// /api/ai/breach, /api/auth/signup and /api/auth/login.
const std::vector<std::vector<Field>> kRecords = {
    {{"lat", Kind::number}, {"lng", Kind::number}},
    {{"points", Kind::array},
     {"speed", Kind::text},
     {"loop", Kind::text, false},
     {"jitter_ms", Kind::number, false}},
    {{"key", Kind::text}},
    {{"messages", Kind::object_array}},
    {{"email", Kind::text}, {"findings", Kind::text_array_or_null, false}},
    {{"email", Kind::text}, {"password", Kind::text}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = data[0] % kRecords.size();
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  qorl::http::Reply refusal;
  const auto checked = qorl::check_body(body, kRecords[which], refusal);
  if (!checked) {
    if (refusal.status != 422) __builtin_trap();
    return 0;
  }
  if (which == 1) {
    std::string detail;
    const auto plan = qorl::route_plan(*checked, &detail);
    if (!plan && detail.empty()) __builtin_trap();  // every refusal says why
    if (plan && plan->lap.points.size() > nimbret::kMaxTrackPoints + 1) __builtin_trap();
  }
  if (which == 2) (void)qorl::key_problem((*checked)["key"].get<std::string>());
  if (which == 4 || which == 5) (void)qorl::normalise_email((*checked)["email"].get<std::string>());
  // Every reply a route makes of it is valid JSON text.
  (void)qorl::json_reply(*checked);
  return 0;
}
