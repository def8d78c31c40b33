#include "app/http/static_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
  struct Change {
    const char* name;
    std::function<void(const TempDir&)> apply;
    int status;
    const char* body;
  };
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
         ASSERT_EQ(::mkfifo((d / "tree/sub/a.js").c_str(), 0600), 0);
       },
       404, nullptr},
      {"its directory replaced by a link out of the tree",
       [](const TempDir& d) {
         fs::create_directories(d / "outside");
         write_file(d / "outside/a.js", "out!");
         fs::rename(d / "tree/sub", d / "old-sub");
         fs::create_symlink(d / "outside", d / "tree/sub");
       },
       404, nullptr},
  };
  for (const Change& change : changes) {
    TempDir dir;
    write_settled(dir, "sub/a.js", "old!");
    StaticTree tree(dir / "tree");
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

// Links inside the tree are followed wherever they lead inside it; none leads out.
TEST(StaticTree, LinksAreFollowedOnlyInsideTheTree) {
  TempDir dir;
  write_settled(dir, "sub/inner.txt", "inner");
  write_file(dir / "secret.txt", "secret");
  const fs::path tree = dir / "tree";
  fs::create_symlink("sub", tree / "dir-link");
  fs::create_symlink(tree / "sub", tree / "absolute-dir-link");
  fs::create_symlink("../sub/inner.txt", tree / "sub/up-and-back.txt");
  fs::create_symlink("inner.txt", tree / "sub/file-link.txt");
  fs::create_symlink("../secret.txt", tree / "leak.txt");
  fs::create_symlink("..", tree / "up");
  fs::create_symlink(dir.path(), tree / "absolute-up");
  fs::create_symlink("loop-b", tree / "loop-a");
  fs::create_symlink("loop-a", tree / "loop-b");
  fs::create_symlink(".", tree / "here");
  const std::pair<const char*, int> cases[] = {
      {"sub/inner.txt", 200},
      {"dir-link/inner.txt", 200},
      {"absolute-dir-link/inner.txt", 200},
      {"sub/up-and-back.txt", 200},
      {"dir-link/file-link.txt", 200},
      {"here/here/sub/inner.txt", 200},
      {"leak.txt", 404},
      {"up/secret.txt", 404},
      {"absolute-up/secret.txt", 404},
      {"loop-a", 404},
      {"dir-link", 404},
      {"here", 404},
  };
  StaticTree served(tree.string());
  for (const auto& [rel, status] : cases) {
    const http::Reply reply = get(served, rel);
    EXPECT_EQ(reply.status, status) << rel;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << rel;
    if (status == 200) EXPECT_EQ(reply.body, "inner") << rel;
  }
}

// Exchanges two names at once, so that each always names one of the two.
bool swap_names(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#endif
}

// A directory on the way to a file is swapped for a link out of the tree and back,
// over and over, while requests run: none is answered from outside.
TEST(StaticTree, ADirectorySwappedForALinkNeverLeadsOut) {
  TempDir dir;
  fs::create_directories(dir.path() / "outside");
  write_file(dir / "outside/page.js", "outside");
  fs::create_symlink("page.js", dir / "outside/alias.js");
  write_settled(dir, "sub/page.js", "inside");
  fs::create_symlink("page.js", dir / "tree/sub/alias.js");
  fs::create_symlink(dir / "outside", dir / "link-out");
  StaticTree served(dir / "tree");

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const fs::path sub = dir / "tree/sub", link = dir / "link-out";
    while (!done) {
      ASSERT_TRUE(swap_names(sub, link));
    }
  });
  // The file's change time moves all the while, so that the tree never keeps it and
  // every request opens it anew.
  const int page = ::open((dir / "tree/sub/page.js").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(page, 0);
  std::thread toucher([&] {
    for (mode_t mode = 0644; !done; mode ^= 040) ::fchmod(page, mode);
  });
  std::atomic<int> outside{0}, inside{0};
  auto requests = [&](const char* rel) {
    for (int i = 0; i < 50000; ++i) {
      const http::Reply reply = get(served, rel);
      if (reply.body.starts_with("outside")) ++outside;
      if (reply.body.starts_with("inside")) ++inside;
    }
  };
  std::thread direct(requests, "sub/page.js");
  std::thread through_link(requests, "sub/alias.js");
  direct.join();
  through_link.join();
  done = true;
  swapper.join();
  toucher.join();
  ::close(page);
  EXPECT_EQ(outside.load(), 0) << inside.load() << " answered from inside";
  EXPECT_GT(inside.load(), 0);  // the requests did reach the file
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
  EXPECT_EQ(get(tree, "index.html").body, "<p>page</p>");
}

// Each file goes out with the type its name gives and nosniff: a browser runs a
// module script only when it comes as JavaScript, and with nosniff it guesses no
// other type for any file.
TEST(StaticTree, EachFileComesWithTheTypeItsNameGives) {
  const std::pair<const char*, const char*> files[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"sub/deep/part.mjs", "text/javascript; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"places/largest.json", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"leaflet/images/marker.png", "image/png"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"app.js.bak", "application/octet-stream"},
      {"js", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"sub.js/README", "application/octet-stream"},
  };
  TempDir dir;
  for (const auto& [rel, type] : files) {
    fs::create_directories((dir.path() / "tree" / rel).parent_path());
    write_file((dir.path() / "tree" / rel).string(), "x");
  }
  StaticTree tree(dir / "tree");
  for (const auto& [rel, type] : files) {
    const http::Reply reply = get(tree, rel);
    ASSERT_EQ(reply.status, 200) << rel;
    EXPECT_EQ(reply.type, type) << rel;
    bool nosniff = false;
    for (const auto& [name, value] : reply.headers) {
      nosniff = nosniff || (name == "X-Content-Type-Options" && value == "nosniff");
    }
    EXPECT_TRUE(nosniff) << rel;
  }
}

}  // namespace
}  // namespace qorl
