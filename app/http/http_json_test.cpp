/*
 * Runs check_body over a table of bodies and records, then checks json_reply's text encoding. A
 * table case names either the exact dump of the accepted object or the exact detail of the 422, so
 * key order, number form and error wording are all pinned. Changing any of these means changing
 * the expected strings here.
 */
#include "app/http/http_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorl {
namespace {

struct BodyCase {
  const char* name;
  // An owned string, because the nesting cases build their bodies at run time.
  std::string body;
  std::vector<Field> record;
  // Either the checked object's dump, or the 422 detail.
  std::string expected;
  bool accepted;
};

const std::vector<Field> LATLNG = {{"lat", Kind::number}, {"lng", Kind::number}};
// The false makes only tags optional; leaving out email or messages is a refusal.
const std::vector<Field> MIXED = {{"email", Kind::text},
                                  {"messages", Kind::object_array},
                                  {"tags", Kind::text_array_or_null, false}};

// The nesting cases sit on both sides of the limit, and the outer object counts as a level: 1 + 63
// arrays is 64 and passes, 1 + 64 is 65 and is refused even though the JSON is valid. Depth and
// UTF-8 faults count even under "x", a key the record does not name. fractions_kept sends lng
// first and expects lat first, which shows that the record sets the order. A latitude of 95 passes
// because types are checked, not ranges.
std::vector<BodyCase> body_cases() {
  return {
      {"integers_read_as_floats", R"({"lat": 48, "lng": 2, "zoom": 3})", LATLNG,
       R"({"lat":48.0,"lng":2.0})", true},
      {"fractions_kept", R"({"lng": -0.12, "lat": 51.5})", LATLNG, R"({"lat":51.5,"lng":-0.12})",
       true},
      {"out_of_range_passes", R"({"lat": 95, "lng": 1e-5})", LATLNG, R"({"lat":95.0,"lng":1e-05})",
       true},
      {"missing_field", R"({"lat": 48})", LATLNG, "field 'lng' is required", false},
      {"string_for_number", R"({"lat": "48", "lng": 2})", LATLNG, "field 'lat' must be a number",
       false},
      {"bool_for_number", R"({"lat": true, "lng": 2})", LATLNG, "field 'lat' must be a number",
       false},
      {"null_for_number", R"({"lat": null, "lng": 2})", LATLNG, "field 'lat' must be a number",
       false},
      {"not_json", "lat=48&lng=2", LATLNG, "body is not valid JSON", false},
      {"empty_body", "", LATLNG, "body is not valid JSON", false},
      {"trailing_garbage", R"({"lat": 1, "lng": 2} x)", LATLNG, "body is not valid JSON", false},
      {"invalid_utf8", "{\"lat\": 1, \"lng\": 2, \"x\": \"\xff\"}", LATLNG,
       "body is not valid JSON", false},
      {"array_body", "[48, 2]", LATLNG, "body must be a JSON object", false},
      {"string_body", "\"48, 2\"", LATLNG, "body must be a JSON object", false},
      {"deep_nesting", std::string(100000, '['), LATLNG, "body nests deeper than 64 levels", false},
      {"deep_valid_nesting",
       R"({"lat": 1, "lng": 2, "x": )" + std::string(64, '[') + std::string(64, ']') + "}", LATLNG,
       "body nests deeper than 64 levels", false},
      {"nesting_at_the_limit",
       R"({"lat": 1, "lng": 2, "x": )" + std::string(63, '[') + std::string(63, ']') + "}", LATLNG,
       R"({"lat":1.0,"lng":2.0})", true},
      {"optional_absent_is_null", R"({"email": "zo\u00eb@x.org", "messages": [{"a": 1}]})", MIXED,
       R"({"email":"zoë@x.org","messages":[{"a":1}],"tags":null})", true},
      {"optional_null", R"({"email": "a", "messages": [], "tags": null})", MIXED,
       R"({"email":"a","messages":[],"tags":null})", true},
      {"text_array", R"({"email": "a", "messages": [], "tags": ["x", "y"]})", MIXED,
       R"({"email":"a","messages":[],"tags":["x","y"]})", true},
      {"number_for_text", R"({"email": 5, "messages": []})", MIXED,
       "field 'email' must be a string", false},
      {"array_of_non_objects", R"({"email": "a", "messages": [{"a": 1}, "b"]})", MIXED,
       "field 'messages' must be an array of objects", false},
      {"object_for_array", R"({"email": "a", "messages": {"a": 1}})", MIXED,
       "field 'messages' must be an array of objects", false},
      {"array_with_number", R"({"email": "a", "messages": [], "tags": ["x", 1]})", MIXED,
       "field 'tags' must be an array of strings or null", false},
      {"string_for_text_array", R"({"email": "a", "messages": [], "tags": "x"})", MIXED,
       "field 'tags' must be an array of strings or null", false},
  };
}

class CheckBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(CheckBody, AcceptsOrRefusesWith422) {
  const BodyCase& c = GetParam();
  http::Reply refusal;
  const auto checked = check_body(c.body, c.record, refusal);
  if (c.accepted) {
    // ASSERT rather than EXPECT, since the next line dereferences the result; on failure the
    // refusal's detail is printed.
    ASSERT_TRUE(checked.has_value()) << refusal.body;
    EXPECT_EQ(checked->dump(-1, ' ', false), c.expected);
    // An accepted body must leave the caller's refusal untouched.
    EXPECT_TRUE(refusal.body.empty());
  } else {
    EXPECT_FALSE(checked.has_value());
    EXPECT_EQ(refusal.status, 422);
    EXPECT_EQ(refusal.type, "application/json");
    // Compared as parsed JSON, so the refusal must itself be valid and hold nothing but the
    // detail.
    EXPECT_EQ(json::parse(refusal.body), (json{{"detail", c.expected}}));
  }
}

// GoogleTest builds test names from these, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Records, CheckBody, ::testing::ValuesIn(body_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks at the stored type directly instead of relying on how the dump prints 48.0.
TEST(CheckBody, FloatFieldsAreDoublesNotIntegers) {
  http::Reply refusal;
  const auto checked = check_body(R"({"lat": 48, "lng": -2})", LATLNG, refusal);
  ASSERT_TRUE(checked);
  EXPECT_TRUE((*checked)["lat"].is_number_float());
  EXPECT_EQ((*checked)["lng"].get<double>(), -2.0);
}

// "ok" stays ahead of "message", which sorted keys would reverse, and the dash leaves as its three
// UTF-8 bytes, not as an escape.
TEST(ReplyJson, KeepsOrderAndNonAsciiUnescaped) {
  const http::Reply res =
      json_reply(json{{"ok", false}, {"message", "No trusted iPhone \u2014 plug in"}}, 503);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.type, "application/json");
  EXPECT_EQ(res.body, "{\"ok\":false,\"message\":\"No trusted iPhone \xe2\x80\x94 plug in\"}");
}

// The byte ff cannot occur in UTF-8; it comes out as U+FFFD, the bytes ef bf bd, and the text
// around it survives. The status is the default 200.
TEST(ReplyJson, ReplacesInvalidUtf8InsteadOfThrowing) {
  const http::Reply res = json_reply(json{{"message", std::string("bad \xff byte")}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"message\":\"bad \xef\xbf\xbd byte\"}");
}

}  // namespace
}  // namespace qorl
