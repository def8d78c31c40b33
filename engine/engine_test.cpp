// The engine as one object: its spawner is where every child starts, so a test can make
// a start fail or take its time without a program of its own; and a fresh engine per
// test starts with nothing remembered.
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/location.h"
#include "engine/readiness.h"
#include "engine/report.h"
#include "engine/test_support.h"

namespace nimbret {
namespace {

using testing::FakeEndpoint;
using testing::FakeTool;

// A trusted phone, Developer Mode on, a mount that works and a set that ends at once.
constexpr const char* kTool =
    "case \"$1 $4\" in\n"
    "  usbmux*) echo '[{\"Identifier\":\"u1\",\"ProductVersion\":\"17.4\"}]' ;;\n"
    "  amfi*) echo true ;;\n"
    "esac";

// Real processes, except that a start whose arguments hold the word `refused` fails as
// a missing program does, and one holding `held` waits until the test lets it go.
class TestSpawner : public Spawner {
 public:
  Child start(const std::vector<std::string>& argv, const SpawnOptions& options) override {
    const auto has = [&argv](const std::string& word) {
      return !word.empty() && std::find(argv.begin(), argv.end(), word) != argv.end();
    };
    std::unique_lock<std::mutex> lock(mutex_);
    if (has(refused_)) throw SpawnError("refused by the test: " + refused_);
    if (has(held_)) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !waiting_; });
    }
    lock.unlock();
    return process_spawner().start(argv, options);
  }

  void refuse(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = word;
  }
  void hold(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = word;
  }
  // Waits until a held start is waiting.
  void wait_for_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return waiting_; });
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    waiting_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string refused_, held_;
  bool waiting_ = false;
};

class EngineSpawner : public ::testing::Test {
 protected:
  std::shared_ptr<TestSpawner> spawner_ = std::make_shared<TestSpawner>();
  FakeEndpoint endpoint_;
  FakeTool tool_{kTool};

  void SetUp() override {
    ASSERT_GT(endpoint_.port(), 0);
    endpoint_.reply(200, R"({"u1":[{"tunnel-port":1}]})");
    EngineOptions options;
    options.spawner = spawner_;
    options.tunnel_port = endpoint_.port();
    install_default_engine(options);
  }
  void TearDown() override { spawner_->let_go(); }
};

// Each step of a set whose program cannot start: the listing's failure reads as no phone;
// any later one is the tool that cannot be started (SpawnError). Either way nothing is
// held and the engine is free: the next set, with the program back, goes through.
TEST_F(EngineSpawner, AProgramThatCannotStartLeavesNothingHeld) {
  const struct {
    const char* word;  // a word of the refused command
    bool thrown;
    const char* message;
  } cases[] = {
      {"usbmux", false, "No trusted iPhone connected"},
      {"amfi", true, ""},
      {"mounter", true, ""},
      {"simulate-location", true, ""},
  };
  for (const auto& c : cases) {
    install_default_engine({spawner_, endpoint_.port()});  // not mounted yet
    spawner_->refuse(c.word);
    bool thrown = false;
    Outcome o;
    try {
      o = set_location(1, 2);
    } catch (const SpawnError& e) {
      thrown = true;
      EXPECT_NE(std::string(e.what()).find(c.word), std::string::npos) << e.what();
    }
    EXPECT_EQ(thrown, c.thrown) << c.word;
    if (!c.thrown) {
      EXPECT_FALSE(o.ok) << c.word;
      EXPECT_EQ(o.message, c.message) << c.word;
    }
    EXPECT_EQ(held_location().state, HeldLocation::State::none) << c.word;
    EXPECT_FALSE(holding()) << c.word;

    spawner_->refuse("");
    const Outcome again = set_location(3, 4);
    EXPECT_TRUE(again.ok) << c.word << ": " << again.message;
    EXPECT_EQ(held_location().state, HeldLocation::State::holding) << c.word;
  }
}

// A set whose mount is slow to start holds the engine lock all the while; what the page
// polls (the status, the held point, the route's points) answers meanwhile, and the set
// then finishes as usual.
TEST_F(EngineSpawner, ASlowChildDoesNotHoldUpTheReadings) {
  spawner_->hold("mounter");
  Outcome set;
  std::thread setter([&set] { set = set_location(5, 6); });
  spawner_->wait_for_held();

  const auto s = status();
  EXPECT_EQ(s["tunnel"], true);
  EXPECT_EQ(s["mounted"], false);
  EXPECT_EQ(held_location().state, HeldLocation::State::none);
  EXPECT_FALSE(holding());
  EXPECT_EQ(route_points().revision, 0);
  EXPECT_FALSE(mounted());

  spawner_->let_go();
  setter.join();
  EXPECT_TRUE(set.ok) << set.message;
  EXPECT_TRUE(mounted());
  EXPECT_EQ(held_location().state, HeldLocation::State::holding);
}

// A new engine remembers nothing of the one before: not the mounted image, not the
// held point, not the options a test gave the last one.
TEST_F(EngineSpawner, ANewEngineStartsFromNothing) {
  ASSERT_TRUE(set_location(7, 8).ok);
  ASSERT_TRUE(mounted());
  default_engine().location().set_hold_wait(0.5);
  install_default_engine({spawner_, endpoint_.port()});
  EXPECT_FALSE(mounted());
  EXPECT_EQ(held_location().state, HeldLocation::State::none);
  EXPECT_EQ(hold_wait(), HOLD_WAIT_SECONDS);
  EXPECT_EQ(default_engine().tunnel().port(), endpoint_.port());
  install_default_engine();
  EXPECT_EQ(default_engine().tunnel().port(), TUNNELD_PORT);
}

}  // namespace
}  // namespace nimbret
