/*
 * Checks the folder rule and the pair record warning on views built by hand, so the results depend
 * on no real home directory, environment or user id. The first test pins the order in which a
 * view's fields decide the folder. The second feeds pairs of such views to the four-argument
 * pair_record_note, which derives both folders by that same rule and compares them.
 */
#include "engine/pair_records.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

// The rows go from the default to the strongest rule: an absolute XDG_DATA_HOME replaces the
// default, a relative one is ignored, and an existing legacy folder wins even over an absolute
// one.
TEST(PairRecords, TheToolkitsFolderFollowsItsOwnRule) {
  const struct {
    ToolkitHome view;
    const char* folder;
  } cases[] = {
      {{"/home/ann", "", false}, "/home/ann/.local/share/pymobiledevice3"},
      {{"/home/ann", "/data/ann", false}, "/data/ann/pymobiledevice3"},
      {{"/home/ann", "relative/dir", false}, "/home/ann/.local/share/pymobiledevice3"},
      {{"/home/ann", "/data/ann", true}, "/home/ann/.pymobiledevice3"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit_folder(c.view), c.folder) << c.view.xdg_data_home;
}

TEST(PairRecords, DoctorSpeaksOnlyWhenRootAndTheUserReadDifferentRecords) {
  const ToolkitHome plain{"/home/ann", "", false};
  const ToolkitHome own_xdg{"/home/ann", "/data/ann", false};
  const ToolkitHome legacy{"/home/ann", "/data/ann", true};
  const struct {
    const char* name;
    bool root;
    const char* sudo_user;
    ToolkitHome own;
    // Absent for root without sudo: that case is answered before the other view is looked at.
    std::optional<ToolkitHome> other;
    const char* warning;  // "" for no note
  } cases[] = {
      {"user, defaults", false, "", plain, plain, ""},
      {"user, own XDG_DATA_HOME", false, "", own_xdg, plain,
       "Pair records: yours in /data/ann/pymobiledevice3, root's under sudo in "
       "/home/ann/.local/share/pymobiledevice3"},
      {"user, the old folder wins over XDG", false, "", legacy, ToolkitHome{"/home/ann", "", true}, ""},
      {"root under sudo, defaults", true, "ann", plain, plain, ""},
      {"root under sudo keeping XDG_DATA_HOME", true, "ann", own_xdg, plain,
       "Pair records: /data/ann/pymobiledevice3 as root, /home/ann/.local/share/pymobiledevice3 as ann"},
      {"root without sudo", true, "", ToolkitHome{"/var/admin", "", false}, std::nullopt,
       "Root's pair records (/var/admin/.local/share/pymobiledevice3) are not a user's: the phone may "
       "ask to trust this computer again"},
  };
  for (const auto& c : cases) {
    const auto note = pair_record_note(c.root, c.sudo_user, c.own, c.other);
    // An absent note counts as "", so a row with an empty warning fails if a note appears, and one
    // with a text fails if none does.
    EXPECT_EQ(note ? note->warning : "", c.warning) << c.name;
    if (note) {
      EXPECT_FALSE(note->hint.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace nimbret
