// The engine tests' entry: every test starts with a fresh default engine (its own
// tunnel manager, mounted flag, holder slot, session check and walker), so that the
// whole binary runs in one process with no state carried from one test to the next.
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace {

class FreshEngine : public ::testing::EmptyTestEventListener {
  // Before the test's fixture is made, so its SetUp configures the new engine.
  void OnTestStart(const ::testing::TestInfo&) override { nimbret::install_default_engine(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshEngine);
  return RUN_ALL_TESTS();
}
