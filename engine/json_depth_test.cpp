#include "engine/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbret {
namespace {

std::string nested(size_t levels, const char* open = "[", const char* close = "]") {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += open;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    bool within;
  } cases[] = {
      {"", true},
      {"42", true},
      {nested(64), true},
      {nested(65), false},
      {nested(64, "{\"a\":", "}"), true},
      {nested(65, "{\"a\":", "}"), false},
      {std::string(100000, '['), false},
      {"{\"a\":" + nested(63) + "}", true},
      {"{\"a\":" + nested(64) + "}", false},
      // Siblings do not add up; closing brackets bring the depth down again.
      {nested(60) + nested(60) + nested(60), true},
      // Brackets in strings, escaped quotes and escaped backslashes.
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"[\"\\\\\"," + nested(64) + "]", false},
      // Stray closers are no credit for later openers.
      {std::string(100, ']') + nested(65), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text), c.within) << c.text.substr(0, 80);
  }
  EXPECT_TRUE(json_depth_within(nested(3), 3));
  EXPECT_FALSE(json_depth_within(nested(4), 3));
}

}  // namespace
}  // namespace nimbret
