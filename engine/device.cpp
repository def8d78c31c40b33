/*
 * Lists phones by running the device tool and turning its JSON into Device records; failures along
 * the way end as an empty list, not as an exception from the parser or a failed start.
 * primary_device picks from that list by Device::major(). Separately, keep_root_safe_path rewrites
 * PATH, which decides where the tool is later found, and leaves its reason in refused_tool for
 * tool_refused().
 */
#include "engine/device.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <climits>
#include <nlohmann/json.hpp>

#include "engine/commands.h"
#include "engine/json_depth.h"
#include "engine/owner_check.h"
#include "engine/process.h"
#include "engine/spawner.h"
#include "engine/text.h"

namespace nimbret {
namespace {

using nlohmann::json;

// A value that is present and neither null nor an empty text.
bool present(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  return !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The listing gives texts; anything else is written out as JSON text.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// An empty or null Identifier falls through to UniqueDeviceID, but SerialNumber is taken as it
// stands, even when empty; "?" means that none of the three could be used. The version must be set
// before the name, because the name's fallback reads it.
Device device_from(const json& entry) {
  Device d;
  if (present(entry, "Identifier")) d.udid = text_of(entry["Identifier"]);
  else if (present(entry, "UniqueDeviceID")) d.udid = text_of(entry["UniqueDeviceID"]);
  else if (entry.contains("SerialNumber")) d.udid = text_of(entry["SerialNumber"]);
  else d.udid = "?";
  d.ios_version = entry.contains("ProductVersion") ? text_of(entry["ProductVersion"]) : "0";
  if (present(entry, "DeviceName")) d.name = text_of(entry["DeviceName"]);
  else d.name = d.ios_version == "0" ? "(trust needed)" : "iPhone";
  return d;
}

}  // namespace

int Device::major() const {
  std::string piece = trim(ios_version.substr(0, ios_version.find('.')));
  std::string_view digits(piece);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // One sign only: from_chars would take a second '-' as part of the number.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;
  int value = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars moves past all the digits even when the number is too large, so trailing text is
  // ruled out first: "17beta" gives 0, while "99999999999999" reaches the next check and gives
  // INT_MAX.
  if (res.ptr != digits.data() + digits.size()) return 0;
  if (res.ec == std::errc::result_out_of_range) return negative ? INT_MIN : INT_MAX;
  if (res.ec != std::errc()) return 0;
  return negative ? -value : value;
}

bool has_cli() { return on_path(PMD); }

std::vector<Device> parse_devices(const std::string& output) {
  json listing;
  // Output nested too deep is turned away before json::parse builds anything from it.
  if (output.empty() || !json_depth_within(output)) return {};
  try {
    listing = json::parse(output);
  } catch (const json::exception&) {
    return {};
  }
  std::vector<Device> devices;
  if (!listing.is_array()) return devices;
  // Entries that are not objects are skipped without losing the rest, so `[1, "x"]` gives an empty
  // list.
  for (const auto& entry : listing)
    if (entry.is_object()) devices.push_back(device_from(entry));
  return devices;
}

std::vector<Device> list_devices(Spawner& spawner) {
  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::discard;
  Child tool;
  try {
    tool = spawner.start(list_argv(), options);
  } catch (const SpawnError&) {
    return {};
  }
  // A nonzero status discards the output, even when it holds a complete listing.
  if (tool.wait() != 0) return {};
  return parse_devices(utf8_repair(tool.out()));
}

std::optional<Device> primary_device(Spawner& spawner) {
  // A phone listed without a version has major 0 and is passed over, so an untrusted phone in
  // front of one with 17.1 does not hide it.
  for (auto& d : list_devices(spawner))
    if (d.major() > 0) return d;
  return std::nullopt;
}

bool is_root() { return geteuid() == 0; }

namespace {
std::string refused_tool;  // written once at start, before threads
}

std::string keep_root_safe_path(unsigned owner) {
  const char* path = std::getenv("PATH");
  std::string kept, why;
  std::string_view rest(path ? path : "");
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    // An empty entry means the current directory, which is anyone's.
    std::string problem = dir.empty() || dir[0] != '/' ? "\"" + dir + "\" is not an absolute path"
                                                        : changeable_by_others(dir, owner);
    const std::string tool = dir + "/" + PMD;
    const bool has_tool = !dir.empty() && ::access(tool.c_str(), X_OK) == 0;
    // A directory that passes may still hold a tool that others can change, so the file is checked
    // too. A problem with either drops the whole directory.
    if (problem.empty() && has_tool) problem = changeable_by_others(tool, owner);
    if (problem.empty()) {
      kept += (kept.empty() ? "" : ":") + dir;
    } else if (has_tool && why.empty()) {
      why = "The device tool " + tool + " is not used as administrator: " + problem +
            ". Install the toolkit for administrators: " + ROOT_TOOLKIT_FIX;
    }
  }
  ::setenv("PATH", kept.c_str(), 1);
  refused_tool = why;
  return why;
}

const std::string& tool_refused() { return refused_tool; }

}  // namespace nimbret
