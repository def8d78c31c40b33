// The assistant's API key. ANTHROPIC_API_KEY in the service's environment wins;
// otherwise the key the user entered in the page, kept as "assistant_key" in the state
// directory's settings.json (0600, replaced atomically, owned by the user like the
// session). The key never goes back to the page: only where it comes from and its
// last four characters.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorl {

// Where the key in force comes from.
enum class KeySource { none, environment, settings };

struct AssistantKey {
  KeySource source = KeySource::none;
  std::string value;  // empty when source is none
};

// The key in force for env_key (ANTHROPIC_API_KEY's value, null when unset) and the
// settings file in dir; looked up anew at every call.
AssistantKey assistant_key(const char* env_key, const std::string& dir);

// What the page may know of key: {"key_source": "environment"|"settings"|null,
// "key_ends_in": "abcd"|null}.
nlohmann::ordered_json key_summary(const AssistantKey& key);

// Why text cannot be an API key ("" when it can): 20 to 400 printable ASCII characters
// with no white space, as the provider's keys are.
std::string key_problem(std::string_view text);

// Keeps key in dir/settings.json, leaving its other settings as they are. Throws
// std::runtime_error ("call: reason") when the file cannot be written.
void store_assistant_key(const std::string& dir, std::string_view key);

// Removes the stored key (the other settings stay), and every temporary copy of the
// file a store killed mid-write left. Failures are ignored. Not to be called while
// another thread stores a key.
void forget_assistant_key(const std::string& dir);

}  // namespace qorl
