/*
 * Exercises PrivateFile on the real file system, with TMPDIR pointed at a directory of the test's
 * own. The tests follow a file from its creation and modes through replacement, moves and failed
 * writes to its removal, mostly ending with a check that the directory is empty again. The last
 * one plants leftovers of other processes and lets a write sweep them. Since a sweep happens once
 * per process and directory, it depends on its fresh root and on planting before the first write.
 */
#include "engine/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/test_support.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Points TMPDIR somewhere for the life of the guard.
class TmpDirGuard {
 public:
  explicit TmpDirGuard(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    // Copied, because a later setenv may invalidate the pointer that getenv gave.
    if (old) old_ = old;
    // Tells an unset TMPDIR from an empty one, so the destructor can put back either.
    had_ = old != nullptr;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirGuard() { had_ ? setenv("TMPDIR", old_.c_str(), 1) : unsetenv("TMPDIR"); }

 private:
  std::string old_;
  bool had_ = false;
};

// Gives the permission bits without the file type, and 0 when the path cannot be looked at, which
// matches neither mode expected below.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PrivateFileTest, OnlyItsOwnerCanReadItAndItGoesWithItsOwner) {
  TempDir root;
  TmpDirGuard tmp(root.path().string());
  // With a permissive umask the modes still come from creation, not from a later chmod.
  const mode_t old_mask = umask(0);
  std::string path, dir;
  {
    // The inner block ends the file's life, so its destructor has run before the checks that
    // nothing is left.
    PrivateFile file;
    const Outcome o = file.write("route.gpx", "<gpx/>");
    ASSERT_TRUE(o.ok) << o.message;
    path = file.path();
    dir = fs::path(path).parent_path().string();
    EXPECT_EQ(fs::path(dir).parent_path(), root.path());
    EXPECT_EQ(fs::path(path).filename(), "route.gpx");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(testing::read_file(path), "<gpx/>");
  }
  umask(old_mask);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(PrivateFileTest, ANewFileReplacesTheOldOneAndMovesKeepOneOwner) {
  TempDir root;
  TmpDirGuard tmp(root.path().string());
  PrivateFile file;
  ASSERT_TRUE(file.write("a.gpx", "first").ok);
  const std::string first = file.path();
  // The same name again, but in a new directory: the old path must vanish rather than be
  // overwritten.
  ASSERT_TRUE(file.write("a.gpx", "second").ok);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(testing::read_file(file.path()), "second");

  PrivateFile moved(std::move(file));
  // The source must be empty, or two objects would remove the same file.
  EXPECT_TRUE(file.path().empty());
  EXPECT_TRUE(fs::exists(moved.path()));
  PrivateFile other;
  ASSERT_TRUE(other.write("b.gpx", "other").ok);
  const std::string replaced = other.path();
  // Assignment removes b.gpx, which other held, before it takes over the file with "second".
  other = std::move(moved);
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_EQ(testing::read_file(other.path()), "second");
  other.remove();
  EXPECT_TRUE(other.path().empty());
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(PrivateFileTest, FailuresSayWhyAndLeaveNothing) {
  TempDir root;
  {
    // The sweep cannot open this directory either and gives up silently, so the error reported is
    // the one from mkdtemp.
    TmpDirGuard tmp(root / "missing");
    PrivateFile file;
    const Outcome o = file.write("route.gpx", "x");
    EXPECT_FALSE(o.ok);
    // rfind with position 0 can match at the start alone, so this tests the prefix; the random end
    // of the name stays out of it.
    EXPECT_EQ(o.message.rfind("mkdtemp " + (root / "missing") + "/qorl-", 0), 0u) << o.message;
    EXPECT_NE(o.message.find("No such file or directory"), std::string::npos) << o.message;
    EXPECT_TRUE(file.path().empty());
  }
  TmpDirGuard tmp(root.path().string());
  PrivateFile file;
  // mkdtemp succeeds here and the open fails, as "no/such" does not exist in the new directory.
  // This shows that the directory already made is taken back.
  const Outcome o = file.write("no/such/dir.gpx", "x");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.message.find("open "), std::string::npos) << o.message;
  EXPECT_TRUE(fs::is_empty(root.path()));
}

// What a process killed before it could clean up left is found by its directory's
// name and removed by the next process's first write; the directories of live
// processes, links and other names stay.
TEST(PrivateFileTest, WhatADeadProcessLeftGoesAtTheNextWrite) {
  TempDir root;
  TmpDirGuard tmp(root.path().string());
  const fs::path base = root.path();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child still counts as existing for kill(pid, 0), and its
  // directory would be kept.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string dead_dir = "qorl-private-" + std::to_string(dead) + "-a1b2c3";
  // The parent's id rather than our own, which the sweep skips before it asks whether the process
  // is alive.
  const std::string live_dir = "qorl-private-" + std::to_string(::getppid()) + "-d4e5f6";
  const std::string dead_link = "qorl-private-" + std::to_string(dead) + "-link";
  for (const std::string& dir : {dead_dir, live_dir, std::string("qorl-devsim-0"),
                                 std::string("qorl-private-x-1"), std::string("elsewhere")}) {
    fs::create_directories(base / dir);
    ASSERT_EQ(::chmod((base / dir).c_str(), 0700), 0);
    testing::write_file((base / dir / "route.gpx").string(), "<gpx/>");
  }
  // Its name carries the dead process's id and so passes the name check; what spares the link and
  // the file behind it is that the sweep refuses to open links.
  fs::create_directory_symlink(base / "elsewhere", base / dead_link);

  PrivateFile file;
  ASSERT_TRUE(file.write("route.gpx", "<gpx/>").ok);
  EXPECT_EQ(file.path().rfind((base / ("qorl-private-" + std::to_string(::getpid()) + "-")).string(), 0),
            0u)
      << file.path();
  EXPECT_FALSE(fs::exists(base / dead_dir));
  EXPECT_TRUE(fs::exists(base / live_dir / "route.gpx"));
  EXPECT_TRUE(fs::exists(base / "qorl-devsim-0/route.gpx"));
  EXPECT_TRUE(fs::exists(base / "qorl-private-x-1/route.gpx"));
  EXPECT_TRUE(fs::is_symlink(base / dead_link));
  EXPECT_TRUE(fs::exists(base / "elsewhere/route.gpx"));
}

}  // namespace
}  // namespace nimbret
