/*
 * Finds, describes, checks and stores the assistant's API key. Reading prefers the environment and
 * falls back to the settings file; storing and forgetting read the whole settings object, change
 * one member and write it back. key_problem guards the stored key when it is read, but
 * store_assistant_key does not call it, so callers check first.
 */
#include "app/assistant/assistant_key.h"

#include "app/account/session_file.h"

namespace qorl {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kSettings = "settings.json";
constexpr const char* kKeyName = "assistant_key";
constexpr size_t kShortest = 20;
constexpr size_t kLongest = 400;

// A missing file and one whose JSON is not an object both read as an empty object, so callers can
// search or assign without further checks.
json read_settings(const std::string& dir) {
  auto settings = read_private_file(dir, kSettings);
  if (!settings || !settings->is_object()) return json::object();
  return *settings;
}

}  // namespace

AssistantKey assistant_key(const char* env_key, const std::string& dir) {
  if (env_key != nullptr && *env_key != '\0') return {KeySource::environment, env_key};
  const json settings = read_settings(dir);
  const auto found = settings.find(kKeyName);
  // The stored value is checked again, since the file can be edited by hand; a malformed key
  // counts as none. The environment value above is taken unchecked.
  if (found != settings.end() && found->is_string() && key_problem(found->get<std::string>()).empty())
    return {KeySource::settings, found->get<std::string>()};
  return {};
}

json key_summary(const AssistantKey& key) {
  switch (key.source) {
    case KeySource::none:
      return {{"key_source", nullptr}, {"key_ends_in", nullptr}};
    case KeySource::environment:
    case KeySource::settings: {
      const std::string& v = key.value;
      // A short environment value shows less of itself: never more than half of it.
      const size_t shown = v.size() >= 8 ? 4 : v.size() / 2;
      // A value of 6 characters shows its last 3, one of 8 or more its last 4.
      return {{"key_source", key.source == KeySource::environment ? "environment" : "settings"},
              {"key_ends_in", v.substr(v.size() - shown)}};
    }
  }
  return nullptr;
}

std::string key_problem(std::string_view text) {
  if (text.empty()) return "Enter the API key.";
  if (text.size() < kShortest || text.size() > kLongest)
    return "That does not look like an API key (20 to 400 characters).";
  // Bytes of 0x80 and above are refused whether char is signed or not: they are negative and fall
  // below the space, or lie above '~'.
  for (const char c : text) {
    if (c <= ' ' || c > '~') return "An API key has no spaces or special characters.";
  }
  return "";
}

void store_assistant_key(const std::string& dir, std::string_view key) {
  json settings = read_settings(dir);
  settings[kKeyName] = std::string(key);
  write_private_file(dir, kSettings, settings.dump(2) + "\n");
}

void forget_assistant_key(const std::string& dir) {
  json settings = read_settings(dir);
  try {
    // erase returns how many members it removed, and it runs before the empty() test, so a file
    // that held only the key is deleted and not left as {}.
    if (settings.erase(kKeyName) == 0) {
      // No key stored: the file stays as it is.
    } else if (settings.empty()) {
      remove_private_file(dir, kSettings);
    } else {
      write_private_file(dir, kSettings, settings.dump(2) + "\n");
    }
  } catch (const std::exception&) {
  }
  // A store killed mid-write left the key in a temporary copy.
  remove_private_temporaries(dir, kSettings);
}

}  // namespace qorl
