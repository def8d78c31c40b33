/*
 * Exercises hold records against real `sleep` child processes: a record is written, read back
 * through recorded_hold, and ended or found stale. A Records guard points QORL_RUNTIME_DIR at a
 * test directory and turns keeping on. Both settings are process-wide, so guards must not overlap.
 * The stale cases rewrite hold.json on disk between calls, since each read checks the file afresh
 * against the running process.
 */
#include "engine/hold_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "engine/process.h"
#include "engine/test_support.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using testing::PrivateTempDir;
using testing::TempDir;

// Record keeping on, in `dir`, for the life of the guard.
class Records {
 public:
  explicit Records(const std::string& dir) {
    setenv("QORL_RUNTIME_DIR", dir.c_str(), 1);
    keep_hold_records(true);
  }
  ~Records() {
    keep_hold_records(false);
    unsetenv("QORL_RUNTIME_DIR");
  }
};

// Uses lstat, so a link reports its own mode, not its target's. A missing path gives 0, which
// matches neither 0600 nor 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A child once it runs `sleep` (a record names what runs, not the fork before it).
Child started(const std::vector<std::string>& argv) {
  Child child = Child::start(argv);
  const std::string cmdline = "/proc/" + std::to_string(child.pid()) + "/cmdline";
  // rfind with position 0 tests for a prefix. Until exec, the child shows its parent's command
  // line, and a record made then would turn stale once `sleep` starts. Gives up after 500 tries of
  // 10 ms, about 5 seconds, and returns the child anyway.
  for (int i = 0; i < 500 && testing::read_file(cmdline).rfind("sleep", 0) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return child;
}

Child sleeper() { return started({"sleep", "60"}); }

// Whole milliseconds, the precision of since_ms in the file, so the time read back compares equal.
const auto kSince = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765970000123));

TEST(HoldRecordTest, ARunningHolderIsFoundWithItsPointAndEndedOnRequest) {
  PrivateTempDir dir;
  Records on(dir.path().string());
  Child holder = sleeper();
  const Outcome recorded = record_hold(holder.pid(), 35.6812, 139.7671, kSince, "00008110-X");
  ASSERT_TRUE(recorded.ok) << recorded.message;
  EXPECT_EQ(mode_of(dir.path() / "hold.json"), 0600u);

  const auto found = recorded_hold();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->lat, 35.6812);
  EXPECT_EQ(found->lng, 139.7671);
  EXPECT_EQ(found->since, kSince);
  EXPECT_EQ(found->phone, "00008110-X");
  EXPECT_EQ(found->pid, holder.pid());
  EXPECT_EQ(found->command, (std::vector<std::string>{"sleep", "60"}));

  EXPECT_TRUE(end_recorded_hold(5));
  EXPECT_TRUE(holder.wait_for(5));
  EXPECT_FALSE(fs::exists(dir.path() / "hold.json"));
  EXPECT_FALSE(recorded_hold());
}

// Records that name no running process, or another one under the same pid, are stale:
// ignored, removed, and their pid never signalled.
TEST(HoldRecordTest, StaleRecordsAreIgnoredAndRemoved) {
  PrivateTempDir dir;
  Records on(dir.path().string());
  const fs::path file = dir.path() / "hold.json";
  Child other = sleeper();
  // Starts from a valid record and changes one key, so that field alone must make the record
  // stale.
  const auto edit = [&](const char* key, const nlohmann::json& value) {
    ASSERT_TRUE(record_hold(other.pid(), 1, 2, kSince, "").ok);
    auto j = nlohmann::json::parse(testing::read_file(file.string()));
    j[key] = value;
    testing::write_file(file.string(), j.dump());
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"another start time", [&] { edit("started", "1"); }},
      {"another command line", [&] { edit("command", {"sleep", "61"}); }},
      {"a pid nobody has", [&] { edit("pid", 0x3fffffff); }},
      {"not JSON", [&] { testing::write_file(file.string(), "{\"lat\": 1,"); }},
      {"a field missing", [&] { testing::write_file(file.string(), R"({"lat": 1, "lng": 2})"); }},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_FALSE(recorded_hold()) << c.name;
    EXPECT_FALSE(fs::exists(file)) << c.name;
    // The read above removed the file, so the case is built again for end_recorded_hold to meet it
    // itself.
    c.make();
    EXPECT_FALSE(end_recorded_hold(0.1)) << c.name;
    EXPECT_TRUE(other.running()) << c.name << ": a process that is not the holder was signalled";
  }
  // A holder that has ended leaves a stale record.
  Child ended = started({"sleep", "0.5"});
  // Must run within the child's half second, because record_hold refuses a pid it cannot identify.
  ASSERT_TRUE(record_hold(ended.pid(), 1, 2, kSince, "").ok);
  ended.wait();
  EXPECT_FALSE(recorded_hold());
  EXPECT_FALSE(fs::exists(file));
  other.signal(SIGKILL);
  other.wait();
}

TEST(HoldRecordTest, NothingIsKeptInADirectoryOthersCanEnterOrWhileOff) {
  TempDir root;
  const fs::path open = root.path() / "open";
  fs::create_directory(open);
  // Mode 0755: masked with 077 it leaves 055, not zero, so private_dir refuses the directory.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  Child holder = sleeper();
  {
    Records on(open.string());
    EXPECT_EQ(hold_record_dir(), "");
    EXPECT_FALSE(record_hold(holder.pid(), 1, 2, kSince, "").ok);
    EXPECT_FALSE(fs::exists(open / "hold.json"));
  }
  {
    // A directory that does not exist yet is made private.
    const fs::path fresh = root.path() / "fresh";
    Records on(fresh.string());
    EXPECT_TRUE(record_hold(holder.pid(), 1, 2, kSince, "").ok);
    EXPECT_EQ(mode_of(fresh), 0700u);
    // With keeping off, record_path returns an empty path, so the calls below neither read nor
    // unlink the file, and the holder is not signalled.
    keep_hold_records(false);
    EXPECT_FALSE(recorded_hold());
    EXPECT_FALSE(end_recorded_hold(0.1));
    EXPECT_TRUE(fs::exists(fresh / "hold.json"));
  }
  holder.signal(SIGKILL);
  holder.wait();
}

}  // namespace
}  // namespace nimbret
