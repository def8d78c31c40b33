/*
 * Checks that a StaticTree answers with a file's present state even after it has already served
 * that file. Each test writes a file into a temporary "tree" directory, asks for it once through
 * get, and asks again after a change or with the ETag from the first reply. Statuses, bodies and
 * ETags of the two replies are then compared.
 */
#include "app/static_files.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "engine/test_support.h"

namespace qorl {
namespace {

namespace fs = std::filesystem;
using nimbret::testing::TempDir;
using nimbret::testing::write_file;

// Writes the file at rel under dir's "tree" (making its directories), then waits past
// the file clock's tick, so that the tree may keep what was just written.
void write_settled(const TempDir& dir, const std::string& rel, const std::string& text) {
  const fs::path path = dir.path() / "tree" / rel;
  fs::create_directories(path.parent_path());
  write_file(path.string(), text);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// An empty etag means that no If-None-Match header is sent at all, which makes the request
// unconditional.
http::Reply get(StaticTree& tree, const std::string& rel, const std::string& etag = "") {
  http::Request req;
  req.method = "GET";
  if (!etag.empty()) req.headers.emplace_back("If-None-Match", etag);
  return tree.reply(rel, req);
}

std::string etag_of(const http::Reply& reply) {
  for (const auto& [name, value] : reply.headers) {
    if (name == "ETag") return value;
  }
  return "";
}

// A file the tree has read and kept is answered as it is now after each kind of change.
TEST(StaticTree, AKeptFileIsAnsweredAsItIsNow) {
  // body is null where no file should be served; the test then checks instead that the text from
  // outside the tree did not leak into the reply.
  struct Change {
    const char* name;
    std::function<void(const TempDir&)> apply;
    int status;
    const char* body;
  };
  // "old!", "new!" and "next" are all four bytes long, so a comparison of sizes could not reveal
  // these changes.
  const Change changes[] = {
      {"rewritten in place, same size",
       [](const TempDir& d) { write_file(d / "tree/sub/a.js", "new!"); }, 200, "new!"},
      {"replaced by a renamed file",
       [](const TempDir& d) {
         write_file(d / "tree/sub/next.js", "next");
         fs::rename(d / "tree/sub/next.js", d / "tree/sub/a.js");
       },
       200, "next"},
      {"removed", [](const TempDir& d) { fs::remove(d / "tree/sub/a.js"); }, 404, nullptr},
      {"replaced by a FIFO",
       [](const TempDir& d) {
         fs::remove(d / "tree/sub/a.js");
         // ASSERT_EQ returns from the enclosing function, here only the lambda, and needs that
         // function to return void.
         ASSERT_EQ(::mkfifo((d / "tree/sub/a.js").c_str(), 0600), 0);
       },
       404, nullptr},
      {"its directory replaced by a link out of the tree",
       [](const TempDir& d) {
         // The outside directory holds a file of the same name, so following the link would find
         // one and answer "out!".
         fs::create_directories(d / "outside");
         write_file(d / "outside/a.js", "out!");
         fs::rename(d / "tree/sub", d / "old-sub");
         fs::create_symlink(d / "outside", d / "tree/sub");
       },
       404, nullptr},
  };
  for (const Change& change : changes) {
    // A new directory and tree for each case keep one change from affecting the next.
    TempDir dir;
    write_settled(dir, "sub/a.js", "old!");
    StaticTree tree(dir / "tree");
    // This first request makes the tree read the file; without it the second would not test a kept
    // one.
    const http::Reply first = get(tree, "sub/a.js");
    ASSERT_EQ(first.status, 200) << change.name;
    ASSERT_EQ(first.body, "old!") << change.name;
    change.apply(dir);
    const http::Reply now = get(tree, "sub/a.js");
    EXPECT_EQ(now.status, change.status) << change.name;
    if (change.body) {
      EXPECT_EQ(now.body, change.body) << change.name;
      EXPECT_NE(etag_of(now), etag_of(first)) << change.name;
    } else {
      EXPECT_EQ(now.body.find("out!"), std::string::npos) << change.name;
    }
  }
}

TEST(StaticTree, AnUnchangedFileKeepsItsETagAndAnswers304) {
  TempDir dir;
  write_settled(dir, "index.html", "<p>page</p>");
  StaticTree tree(dir / "tree");
  const http::Reply first = get(tree, "index.html");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.type, "text/html; charset=utf-8");
  const http::Reply again = get(tree, "index.html", etag_of(first));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(etag_of(again), etag_of(first));
  // A plain request after the 304 must still get the full body.
  EXPECT_EQ(get(tree, "index.html").body, "<p>page</p>");
}

}  // namespace
}  // namespace qorl
