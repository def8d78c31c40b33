#include "app/account/session_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/process.h"
#include "engine/test_support.h"

namespace qorl {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using nimbret::testing::read_file;

using TempDir = nimbret::testing::PrivateTempDir;

struct TextCase {
  json value;
  std::string text;
};

TEST(SessionText, WritesOneLineWithAsciiEscapes) {
  const std::vector<TextCase> cases = {
      {json::parse(R"({"email": "zoë@example.com"})"), R"({"email": "zo\u00eb@example.com"})"},
      {json("\xF0\x9F\x98\x80 \xE2\x80\x94"), R"("\ud83d\ude00 \u2014")"},
      {json("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f"), R"("q\"b\\s/\n\r\t\b\f\u0001\u001f\u007f")"},
      {json::parse(R"({"a": [1, -2, 1.5, true, false, null, [], {}], "b": {"c": "d"}})"),
       R"({"a": [1, -2, 1.5, true, false, null, [], {}], "b": {"c": "d"}})"},
      {json(1718000000.25), "1718000000.25"},
      {json(3.0), "3.0"},
      {json(-0.0), "-0.0"},
      {json(1e-5), "1e-05"},
      {json(1e16), "1e+16"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {json::parse(R"({"z": 1, "a": 2})"), R"({"z": 1, "a": 2})"},  // order as given
  };
  for (const auto& c : cases) EXPECT_EQ(session_text(c.value), c.text) << c.value.dump();
}

TEST(SessionText, InvalidUtf8IsRepairedNotPassedOn) {
  EXPECT_EQ(session_text(json(std::string("a\xFF"
                                          "b"))),
            R"("a\ufffdb")");
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteSession, CreatesDirectoriesAndOwnerOnlyFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "home" / ".qorl";
  const mode_t old_mask = ::umask(0);  // a lax umask must not widen the file
  write_session(dir.string(), R"({"email": "a"})");
  ::umask(old_mask);
  EXPECT_EQ(read_file(dir / "session.json"), R"({"email": "a"})");
  EXPECT_EQ(mode_of(dir / "session.json"), 0600);
  EXPECT_EQ(mode_of(dir), 0700);
  // Replacing keeps the mode, leaves no temporary file behind.
  write_session(dir.string(), "{}");
  EXPECT_EQ(read_file(dir / "session.json"), "{}");
  EXPECT_EQ(mode_of(dir / "session.json"), 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(WriteSession, ExistingLooseFileIsReplacedByOwnerOnlyOne) {
  TempDir tmp;
  const fs::path file = tmp.path() / "session.json";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms::all);
  write_session(tmp.path().string(), "new");
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600);
}

TEST(WriteSession, RefusesSymlinks) {
  TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "target") << "precious";

  // The state directory itself a symlink.
  fs::create_directory_symlink(elsewhere, tmp.path() / "linked");
  EXPECT_THROW(write_session((tmp.path() / "linked").string(), "x"), std::runtime_error);
  EXPECT_FALSE(fs::exists(elsewhere / "session.json"));
  EXPECT_FALSE(read_session((tmp.path() / "linked").string()));

  // The session file a symlink to another file.
  const fs::path dir = tmp.path() / "state";
  fs::create_directory(dir);
  fs::create_symlink(elsewhere / "target", dir / "session.json");
  EXPECT_THROW(write_session(dir.string(), "x"), std::runtime_error);
  EXPECT_EQ(read_file(elsewhere / "target"), "precious");
  EXPECT_TRUE(fs::is_symlink(dir / "session.json"));
  EXPECT_FALSE(read_session(dir.string()));  // a symlinked session is no session
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(WriteSession, RootWritingIntoAUsersDirectoryLeavesTheFileTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  const fs::path dir = tmp.path() / ".qorl";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  write_session(dir.string(), "{}");
  struct stat st;
  ASSERT_EQ(::stat((dir / "session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A session that someone other than the user could have put or swapped in is no
// session, and nothing is written where others may change the directory.
struct SwapCase {
  const char* name;
  mode_t dir_mode;
  bool second_name;  // a hard link beside it
  uid_t file_owner;  // 0: the test's own (root in CI)
  bool readable;
};

TEST(ReadSession, FilesOthersCouldHaveSwappedAreNoSession) {
  const SwapCase cases[] = {
      {"the user's own", 0700, false, 0, true},
      {"directory others may write", 0757, false, 0, false},
      {"directory its group may write", 0770, false, 0, false},
      {"a second name", 0700, true, 0, false},
      {"another user's file", 0700, false, 65534, false},
  };
  for (const auto& c : cases) {
    if (c.file_owner != 0 && ::geteuid() != 0) continue;  // giving a file away needs root
    TempDir tmp;
    const fs::path dir = tmp.path() / ".qorl";
    fs::create_directory(dir);
    std::ofstream(dir / "session.json") << R"({"email": "a"})";
    if (c.second_name) fs::create_hard_link(dir / "session.json", tmp.path() / "elsewhere");
    if (c.file_owner != 0) {
      ASSERT_EQ(::chown((dir / "session.json").c_str(), c.file_owner, 0), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    EXPECT_EQ(read_session(dir.string()).has_value(), c.readable) << c.name;
    if (c.dir_mode & 077) {
      EXPECT_THROW(write_session(dir.string(), "{}"), std::runtime_error) << c.name;
      EXPECT_EQ(read_file(dir / "session.json"), R"({"email": "a"})") << c.name;
    }
  }
}

TEST(ReadSession, MissingBrokenOrSpecialFilesAreNoSession) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  EXPECT_FALSE(read_session(dir));
  std::ofstream(tmp.path() / "session.json") << "{not json";
  EXPECT_FALSE(read_session(dir));
  std::ofstream(tmp.path() / "session.json") << R"({"email": "z\u00eb"})";
  EXPECT_EQ(read_session(dir).value(), json::parse(R"({"email": "zë"})"));
  // A FIFO in its place must not block the reader.
  fs::remove(tmp.path() / "session.json");
  ASSERT_EQ(::mkfifo((tmp.path() / "session.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_session(dir));
}

TEST(RemoveSession, RemovesAndIgnoresFailures) {
  TempDir tmp;
  remove_session((tmp.path() / "missing").string());
  write_session(tmp.path().string(), "{}");
  remove_session(tmp.path().string());
  EXPECT_FALSE(fs::exists(tmp.path() / "session.json"));
  remove_session(tmp.path().string());
}

// Temporaries a killed writer left hold tokens too; other files stay, and a link
// named like a temporary is removed without touching what it points to.
TEST(RemoveSession, TemporariesGoAtStartUpAndWithTheSession) {
  for (const bool whole_session : {false, true}) {
    TempDir tmp;
    const fs::path dir = tmp.path() / ".qorl";
    write_session(dir.string(), "{}");
    for (const char* name : {".session.json.0123456789abcdef", ".session.json.x"})
      nimbret::testing::write_file(dir / name, "{\"access_token\": \"t\"}");
    // The settings file's writer leaves the same kind of copy, holding the key: a
    // start-up removes it too (the session's removal leaves it to the key's removal).
    nimbret::testing::write_file(dir / ".settings.json.0123456789abcdef",
                                 "{\"assistant_key\": \"k\"}");
    nimbret::testing::write_file(tmp.path() / "target", "kept");
    fs::create_symlink(tmp.path() / "target", dir / ".session.json.link");
    nimbret::testing::write_file(dir / "settings.json", "{}");
    nimbret::testing::write_file(dir / ".session.jsonx", "{}");
    if (whole_session) {
      remove_session(dir.string());
    } else {
      remove_private_temporaries(dir.string());
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {".session.jsonx", "session.json", "settings.json"};
    if (whole_session) {
      expected = {".session.jsonx", ".settings.json.0123456789abcdef", "settings.json"};
    }
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_file(tmp.path() / "target"), "kept");
  }
  remove_private_temporaries("/nonexistent/qorl-dir");
}

// A reader that checks the file between writes: it must always be absent or a
// complete record from one writer.
void expect_whole(const fs::path& file, size_t token_chars) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return;  // not written yet
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const json parsed = json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << "broken session file of " << text.size() << " bytes";
  ASSERT_EQ(session_text(parsed), text);
  ASSERT_EQ(parsed["access_token"].get<std::string>().size(), token_chars);
}

ino_t inode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(WriteSession, KilledAndRacingWritersNeverLeaveABrokenFile) {
  TempDir tmp;
  const fs::path dir = tmp.path() / ".qorl";
  constexpr size_t kTokenChars = 1 << 20;  // large enough that kills land mid-write
  std::mt19937 random(12345);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      expect_whole(dir / "session.json", kTokenChars);
      ++reads;
    }
  });
  for (int round = 0; round < 12; ++round) {
    const ino_t before = inode_of(dir / "session.json");
    std::vector<nimbret::Child> writers;
    for (const char* id : {"one", "two"})
      writers.push_back(nimbret::Child::start(
          {SESSION_WRITER_BIN, dir.string(), std::to_string(kTokenChars), id}));
    // Let one record of this round land, then kill at a random moment of a later write.
    for (int i = 0; i < 3000 && inode_of(dir / "session.json") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    for (auto& w : writers) {
      w.signal(SIGKILL);
      EXPECT_EQ(w.wait(), -SIGKILL);
    }
    expect_whole(dir / "session.json", kTokenChars);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  ASSERT_TRUE(fs::exists(dir / "session.json"));
  EXPECT_EQ(mode_of(dir / "session.json"), 0600);
  // Left-over temporary files show that kills did land in the middle of writes.
  EXPECT_GT(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  remove_private_temporaries(dir.string());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  expect_whole(dir / "session.json", kTokenChars);
}

}  // namespace
}  // namespace qorl
