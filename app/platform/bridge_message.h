// The text the page posts to the window's script bridge, and the script that
// answers it. Shared by every window implementation.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qorl::platform {

struct BridgeMessage {
  nlohmann::json id;    // a JSON number, echoed back in the answer
  std::string method;   // "open_url", "enable_teleport", or anything the page sent
  nlohmann::json args;  // always an array
};

// Reads {"id": <number>, "method": <text>, "args": [...]}; nothing for any other text
// (such a message cannot be answered, having no usable id).
std::optional<BridgeMessage> parse_bridge_message(const std::string& text);

// The script that settles the page's pending call: window.qorlBridge._resolve(id, ok).
std::string resolve_script(const nlohmann::json& id, bool ok);

}  // namespace qorl::platform
