#include "app/platform/bridge_message.h"

namespace qorl::platform {

std::optional<BridgeMessage> parse_bridge_message(const std::string& text) {
  const auto msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return std::nullopt;
  const auto id = msg.find("id");
  const auto method = msg.find("method");
  if (id == msg.end() || !id->is_number() || method == msg.end() || !method->is_string())
    return std::nullopt;
  // A number that JSON can carry but JavaScript cannot (NaN never parses) stays a
  // plain literal when written back, so the answer script is always well formed.
  BridgeMessage out{*id, method->get<std::string>(), nlohmann::json::array()};
  const auto args = msg.find("args");
  if (args != msg.end() && args->is_array()) out.args = *args;
  return out;
}

std::string resolve_script(const nlohmann::json& id, bool ok) {
  // The id is re-serialised from a parsed number: no page text reaches the script.
  return "window.qorlBridge._resolve(" + id.dump() + ", " + (ok ? "true" : "false") + ")";
}

}  // namespace qorl::platform
