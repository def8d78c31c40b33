#include "engine/pair_records.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "engine/device.h"

namespace nimbret {
namespace {

// The toolkit follows the XDG rule on Linux only; elsewhere its folder is the legacy one.
#if defined(__APPLE__)
constexpr bool kXdgRule = false;
#else
constexpr bool kXdgRule = true;
#endif

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string home_of(const std::string& user) {
  if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string home_of(uid_t uid) {
  if (const passwd* pw = getpwuid(uid); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

ToolkitHome view_of(const std::string& home, const std::string& xdg_data_home) {
  return {home, xdg_data_home, is_directory(home + "/.pymobiledevice3")};
}

}  // namespace

std::string toolkit_folder(const ToolkitHome& view) {
  if (view.legacy_exists || !kXdgRule) return view.home + "/.pymobiledevice3";
  if (view.xdg_data_home.starts_with('/')) return view.xdg_data_home + "/pymobiledevice3";
  return view.home + "/.local/share/pymobiledevice3";
}

std::optional<PairRecordNote> pair_record_note(bool root, const std::string& sudo_user,
                                               const ToolkitHome& own,
                                               const std::optional<ToolkitHome>& other) {
  if (root && sudo_user.empty()) {
    return PairRecordNote{
        "Root's pair records (" + toolkit_folder(own) + ") are not a user's: the phone may ask " +
            "to trust this computer again",
        "Start Qorl with sudo from your own account (sudo ./nimbret app): the toolkit then "
        "reads your pair records"};
  }
  if (!other) return std::nullopt;
  const std::string mine = toolkit_folder(own), theirs = toolkit_folder(*other);
  if (mine == theirs) return std::nullopt;
  if (root) {
    // Under sudo, with the user's own XDG_DATA_HOME kept: the user's default is the
    // other view; nothing tells us about an XDG_DATA_HOME that sudo dropped.
    return PairRecordNote{"Pair records: " + mine + " as root, " + theirs + " as " + sudo_user,
                          "Keep one: run sudo without --preserve-env=XDG_DATA_HOME, or pair "
                          "the phone again as root"};
  }
  return PairRecordNote{
      "Pair records: yours in " + mine + ", root's under sudo in " + theirs,
      "sudo drops XDG_DATA_HOME: start the root service with sudo "
      "--preserve-env=XDG_DATA_HOME ./nimbret app, so that both read " + mine};
}

std::optional<PairRecordNote> pair_record_note() {
  const bool root = is_root();
  const std::string sudo_user = env_or_empty("SUDO_USER");
  if (root && !sudo_user.empty()) {
    // The toolkit takes ~SUDO_USER as its home; sudo has usually dropped XDG_DATA_HOME.
    const std::string home = home_of(sudo_user);
    return pair_record_note(root, sudo_user, view_of(home, env_or_empty("XDG_DATA_HOME")),
                            view_of(home, ""));
  }
  if (root) {
    std::string home = env_or_empty("HOME");
    if (home.empty()) home = home_of(geteuid());
    return pair_record_note(root, "", view_of(home, env_or_empty("XDG_DATA_HOME")), std::nullopt);
  }
  // The user's toolkit; and root's under a plain `sudo`, which keeps the user's home
  // (by SUDO_USER) but not XDG_DATA_HOME.
  // The toolkit's "~" is $HOME where set.
  std::string home = env_or_empty("HOME");
  if (home.empty()) home = home_of(geteuid());
  return pair_record_note(root, "", view_of(home, env_or_empty("XDG_DATA_HOME")),
                          view_of(home, ""));
}

}  // namespace nimbret
