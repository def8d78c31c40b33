#include "engine/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "engine/test_support.h"

namespace nimbret {
namespace {

Child sh(const std::string& script, SpawnOptions options = {}) {
  return Child::start({"/bin/sh", "-c", script}, options);
}

SpawnOptions capture_both() {
  SpawnOptions o;
  o.out = Stream::capture;
  o.err = Stream::capture;
  return o;
}

// How many of `pids` (our children) have ended without being waited for: looked at
// with WNOWAIT, so nothing is reaped here.
int zombies_among(const std::vector<pid_t>& pids) {
  int zombies = 0;
  for (const pid_t pid : pids) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      ++zombies;
    }
  }
  return zombies;
}

TEST(Child, CapturesBothStreamsAndTheExitStatus) {
  Child c = sh("printf out; printf err >&2; exit 3", capture_both());
  EXPECT_EQ(c.wait(), 3);
  EXPECT_EQ(c.out(), "out");
  EXPECT_EQ(c.err(), "err");
}

TEST(Child, MergesStandardErrorIntoStandardOutput) {
  SpawnOptions o;
  o.out = Stream::capture;
  o.err = Stream::to_stdout;
  Child c = sh("printf a; printf b >&2; printf c", o);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.out(), "abc");
}

TEST(Child, ReadsMoreThanAPipeHoldsWhileWaitingWithADeadline) {
  SpawnOptions o;
  o.out = Stream::capture;
  Child c = sh("head -c 1000000 /dev/zero", o);
  ASSERT_TRUE(c.wait_for(10));  // a child blocked on a full pipe would never end
  EXPECT_EQ(c.returncode(), 0);
  EXPECT_EQ(c.out().size(), 1000000u);
}

TEST(Child, KeepsOnlyTheCappedPartOfHugeOutput) {
  SpawnOptions head;
  head.out = Stream::capture;
  head.capture_limit = 10;
  Child a = sh("printf 0123456789abcdef", head);
  a.wait();
  EXPECT_EQ(a.out(), "0123456789");

  SpawnOptions tail = head;
  tail.keep_tail = true;
  Child b = sh("printf 0123456789abcdef", tail);
  b.wait();
  EXPECT_EQ(b.out(), "6789abcdef");
}

TEST(Child, WaitForGivesUpAtTheDeadlineAndTheChildRunsOn) {
  Child c = sh("sleep 5");
  EXPECT_FALSE(c.wait_for(0.2));
  EXPECT_TRUE(c.running());
  EXPECT_TRUE(c.signal(SIGTERM));
  EXPECT_EQ(c.wait(), -SIGTERM);
  EXPECT_FALSE(c.signal(SIGTERM));  // reaped: never signal a reused pid
}

TEST(Child, AnExitWhileAGrandchildHoldsThePipeIsStillSeen) {
  SpawnOptions o;
  o.out = Stream::capture;
  Child c = sh("sleep 3 & printf done", o);
  ASSERT_TRUE(c.wait_for(2));
  EXPECT_EQ(c.out(), "done");
}

// Waits without a limit still end when the child does, though a grandchild keeps the
// pipe open and so no end of file comes: the wait is told of the end itself.
struct EndlessWait {
  const char* name;
  std::function<bool(Child&)> wait;  // true once it saw the end
};

class ChildEndlessWait : public ::testing::TestWithParam<EndlessWait> {};

TEST_P(ChildEndlessWait, SeesAnExitWhileAGrandchildHoldsThePipe) {
  // The grandchild never ends by itself, and nothing is written: a wait that looked
  // for output or the end of file only would never return. (The pause lets the wait
  // begin before the end.)
  testing::TempDir dir;
  Child c = sh("sleep 1000 & echo $! >'" + dir / "grandchild" + "'; sleep 0.3; exit 3",
               capture_both());
  while (!GetParam().wait(c)) {
  }
  EXPECT_EQ(c.returncode(), 3);
  EXPECT_EQ(c.out(), "");
  const pid_t grandchild = static_cast<pid_t>(std::atol(testing::read_file(dir / "grandchild").c_str()));
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ChildEndlessWait,
    ::testing::Values(EndlessWait{"Wait", [](Child& c) { return c.wait() == 3; }},
                      EndlessWait{"WaitForOutput", [](Child& c) { return c.wait_for_output(-1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller waiting for a silent child's lines without a limit is woken by its own
// descriptor (new work for it), and the child runs on.
TEST(Child, AWaitForOutputEndsWhenItsWakeDescriptorIsReadable) {
  SpawnOptions o;
  o.out = Stream::capture;
  Child c = sh("sleep 60", o);
  int wake[2];
  ASSERT_EQ(pipe(wake), 0);
  std::thread nudger([&] { EXPECT_EQ(::write(wake[1], "x", 1), 1); });
  EXPECT_FALSE(c.wait_for_output(-1, wake[0]));
  nudger.join();
  EXPECT_TRUE(c.running());
  EXPECT_EQ(c.out(), "");
  close(wake[0]);
  close(wake[1]);
  EXPECT_TRUE(c.signal(SIGKILL));
  EXPECT_EQ(c.wait(), -SIGKILL);
}

TEST(Child, PassesTheGivenEnvironmentOnly) {
  SpawnOptions o;
  o.out = Stream::capture;
  o.env = std::vector<std::string>{"ONLY=this"};
  Child c = Child::start({"/usr/bin/env"}, o);
  c.wait();
  EXPECT_EQ(c.out(), "ONLY=this\n");
}

// The signals the engine changes or stops children with start at their defaults;
// any other one ignored when we started (SIGHUP under nohup) stays ignored.
TEST(Child, ResetsOnlyTheSignalsTheEngineUses) {
  const struct {
    int sig;
    bool ends_child;
  } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGPIPE, true}, {SIGHUP, false}, {SIGUSR1, false}};
  for (const auto& c : cases) {
    signal(c.sig, SIG_IGN);
    SpawnOptions o;
    o.out = Stream::capture;
    Child child = sh("kill -" + std::to_string(c.sig) + " $$; echo alive", o);
    signal(c.sig, SIG_DFL);
    const int status = child.wait();
    if (c.ends_child) {
      EXPECT_EQ(status, -c.sig) << strsignal(c.sig);
      EXPECT_EQ(child.out(), "") << strsignal(c.sig);
    } else {
      EXPECT_EQ(status, 0) << strsignal(c.sig);
      EXPECT_EQ(child.out(), "alive\n") << strsignal(c.sig);
    }
  }
}

TEST(Child, InheritsNoDescriptorBeyondTheStandardThree) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
  SpawnOptions o;
  o.out = Stream::capture;
  Child c = sh("test -e /dev/fd/" + std::to_string(fds[1]) + " && echo open || echo closed", o);
  c.wait();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(c.out(), "closed\n");
}

// A conversation: requests on its input, each answer read as soon as it comes, and the
// end of input ending the child.
TEST(Child, TakesRequestsOnItsInputAndAnswersAsTheyCome) {
  SpawnOptions options;
  options.in = Stream::capture;
  options.out = Stream::capture;
  Child child = Child::start({"sh", "-c", "while read line; do echo \"got $line\"; done; echo bye"},
                             options);
  const int input = child.take_input();
  ASSERT_GE(input, 0);
  EXPECT_EQ(child.take_input(), -1);  // once
  std::string heard;
  for (const std::string word : {"one", "two"}) {
    const std::string line = word + "\n";
    ASSERT_EQ(::write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // Not the deadline: the answer's arrival ends the wait.
    while (heard.find("got " + word) == std::string::npos) {
      ASSERT_FALSE(child.wait_for_output(300));
      heard += child.take_out();
    }
  }
  EXPECT_EQ(heard, "got one\ngot two\n");
  EXPECT_EQ(child.out(), "");  // taken
  ::close(input);
  EXPECT_TRUE(child.wait_for(30));
  EXPECT_EQ(child.take_out(), "bye\n");
  EXPECT_EQ(child.returncode(), 0);
}

TEST(Child, AMissingProgramIsASpawnError) {
  EXPECT_THROW(Child::start({"qorl-no-such-program-here"}), SpawnError);
}

TEST(Child, ChildrenLetGoOfAreReapedWithoutWaiting) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    Child c = sh("sleep 0.05");
    EXPECT_TRUE(c.running());
    pids.push_back(c.pid());
  }  // each one is let go while still running
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(zombies_among(pids), 5);
  reap_abandoned();
  EXPECT_EQ(zombies_among(pids), 0);
  EXPECT_EQ(abandoned_count(), 0u);
}

TEST(OnPath, FindsTheFirstExecutableFileOfItsName) {
  testing::TempDir a, b;
  testing::write_file(b / "tool", "#!/bin/sh\n");
  ::chmod((b / "tool").c_str(), 0755);
  testing::write_file(a / "tool", "not executable");
  const testing::PathGuard path(a.path().string() + ":" + b.path().string(), true);
  EXPECT_EQ(find_on_path("tool"), b / "tool");
  EXPECT_EQ(find_on_path("missing"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
}

TEST(OnPath, FindsExecutableFilesButNotDirectories) {
  EXPECT_TRUE(on_path("sh"));
  EXPECT_FALSE(on_path("qorl-no-such-program-here"));
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", "/", 1);
  EXPECT_FALSE(on_path("usr"));  // /usr is a directory
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace nimbret
