/*
 * Checks both directions of the script bridge: reading the page's JSON calls and writing the
 * script that answers them.
 */
#include "app/platform/bridge_message.h"

#include <gtest/gtest.h>

namespace qorl::platform {
namespace {

TEST(BridgeMessage, ReadsTheCallsThePagePosts) {
  auto m = parse_bridge_message(R"({"id": 7, "method": "open_url", "args": ["https://x.test/a b"]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 7);
  EXPECT_EQ(m->method, "open_url");
  EXPECT_EQ(m->args, nlohmann::json::array({"https://x.test/a b"}));

  // Without "args" the call is still accepted, and args becomes an empty array rather than null.
  m = parse_bridge_message(R"({"id": 8, "method": "enable_teleport"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, "enable_teleport");
  EXPECT_TRUE(m->args.is_array() && m->args.empty());
}

TEST(BridgeMessage, IgnoresTextsThatCannotBeAnswered) {
  // Each text fails one step: parsing, being an object, or having a numeric id and a textual
  // method. The id "7" is refused because it is a string.
  const char* cases[] = {"", "not json", "[1,2]", R"({"method": "open_url"})",
                         R"({"id": "7", "method": "open_url"})", R"({"id": 7})",
                         R"({"id": 7, "method": 3})", R"({"id": null, "method": "x"})"};
  for (const char* text : cases) EXPECT_FALSE(parse_bridge_message(text)) << text;
}

TEST(BridgeMessage, AnswerScriptCarriesOnlyTheNumberAndTheResult) {
  EXPECT_EQ(resolve_script(12, true), "window.qorlBridge._resolve(12, true)");
  EXPECT_EQ(resolve_script(1.5, false), "window.qorlBridge._resolve(1.5, false)");
  // Takes the id through parsing and back, so a negative number must survive the whole trip.
  auto m = parse_bridge_message(R"({"id": -3, "method": "x"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(resolve_script(m->id, false), "window.qorlBridge._resolve(-3, false)");
}

}  // namespace
}  // namespace qorl::platform
