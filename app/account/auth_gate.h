// Account sign-in: signs the user up and in against the maker's account service and
// keeps the signed-in session in ~/.qorl/session.json, so that it survives restarts.
// Being signed in is decided from that file alone, never by asking the service.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qorl {

using json = nlohmann::ordered_json;

// The outcome of signup and login: the ok flag and the reply object the routes merge.
struct AuthResult {
  bool ok = false;
  json reply;
};

// The account service's base address for a QORL_API value: trailing "/" removed;
// the development default http://127.0.0.1:3009 when the value is absent (null).
std::string account_api_from(const char* qorl_api);

// An e-mail address as the service expects it: Unicode white space trimmed at both
// ends, then lower-cased the Unicode way ("  ZOË " -> "zoë").
std::string normalise_email(std::string_view email);

// Creates an account; never signs in. Reply {"ok": true} or {"error": "..."}.
AuthResult signup(std::string_view email, std::string_view password);

// Signs in; on success replaces the session file. Reply {"email": ...} or {"error": "..."}.
// Throws std::runtime_error when the session file cannot be written.
AuthResult login(std::string_view email, std::string_view password);

// The signed-in user {"email", "user_id"} from the session file, or nothing.
std::optional<json> current();

// The state directory: .qorl in platform::data_home(), fixed at first use.
const std::string& state_dir();

// Deletes the session file and any temporary copy of it (every failure ignored).
// Returns {"authenticated": false}.
json logout();

// Removes the temporary copies of the session file that a service killed while
// signing in left behind. The service calls it as it starts.
void start_gate();

}  // namespace qorl
