// The session file session.json inside the state directory: its one-line text form,
// and reading, atomic replacing and removing it without ever following a symlink
// (the service may run as root while the directory belongs to the user).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qorl {

// The record as one line: ", " and ": " separators, every character beyond ASCII (and
// controls, DEL) as a lower-case \u escape, surrogate pairs beyond U+FFFF, floats in
// their shortest round-trip form with a fraction, no line feed at the end.
std::string session_text(const nlohmann::ordered_json& record);

// Replaces dir/session.json with text, atomically, mode 0600. Creates dir (0700) and any
// missing parents. Refuses when dir or the file is a symlink. Throws std::runtime_error
// ("call: reason") on any failure, leaving the earlier file untouched.
void write_session(const std::string& dir, std::string_view text);

// Both refuse a directory that its group or others may write; reading also refuses a
// file of another owner than the directory's (or root) and a file with a second
// name (a hard link).

// The parsed file, or nothing when it is missing, a symlink, unreadable or not JSON.
std::optional<nlohmann::ordered_json> read_session(const std::string& dir);

// Removes dir/session.json and every temporary copy a killed writer left beside it
// (.session.json.*); every failure is ignored.
void remove_session(const std::string& dir);

// The same three for another private file of the state directory (settings.json):
// replaced atomically with mode 0600, never through a symlink, kept by the directory's
// owner; removing also removes the temporary copies (.NAME.*) a killed writer left.
void write_private_file(const std::string& dir, const char* name, std::string_view text);
std::optional<nlohmann::ordered_json> read_private_file(const std::string& dir, const char* name);
void remove_private_file(const std::string& dir, const char* name);

// Removes only the temporary copies: of the private file `name`, or with null of every
// private file, session.json and settings.json (for a start-up, when no writer of
// ours runs). A writer of that file running meanwhile would fail.
void remove_private_temporaries(const std::string& dir, const char* name = nullptr);

}  // namespace qorl
