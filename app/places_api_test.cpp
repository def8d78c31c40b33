/*
 * Runs answer_places on a two-place index parsed from text in memory, and once with no index at
 * all. The refusal cases compare whole JSON bodies, while the successful ones compare the
 * serialised text. No file or server is involved.
 */
#include "app/places_api.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

const places::Gazetteer& index() {
  // Declared before g because parse may write to it while g is being initialised. Both are built
  // on the first call and then shared by the tests.
  static std::string error;
  // Parisot's row leaves the admin column empty, which the expected answers show as an empty
  // "admin" text.
  static const auto g = places::Gazetteer::parse(
      "qorl-places\t1\nfold\t50\tp\nfold\t41\ta\nfold\t52\tr\nfold\t49\ti\nfold\t53\ts\ncountry\tFR\tFrance\nadmin\tFR.11\tÎle-de-France\n"
      "place\tParis\tFR\t11\t48.85341\t2.3488\t2138551\n"
      "place\tParisot\tFR\t\t44.26\t1.85\t1500\n",
      &error);
  if (!g) ADD_FAILURE() << error;
  return *g;
}

TEST(PlacesApi, RefusesBadParameters) {
  const std::optional<std::string> none;
  // The limits 0 and 51 lie just outside the range 1 to 50, and 201 letters are one more than a
  // query may have. The twenty-digit limit overflows int, and " 5" fails because from_chars skips
  // no blanks.
  const struct {
    std::optional<std::string> q;
    std::optional<std::string> limit;
    const char* detail;
  } cases[] = {
      {none, none, "parameter 'q' is required"},
      {"", none, "parameter 'q' must not be empty"},
      {" \t\u00a0", none, "parameter 'q' must not be empty"},
      {std::string(201, 'a'), none, "parameter 'q' must be at most 200 characters"},
      {"pa\xffris", none, "parameter 'q' must be UTF-8 text"},
      {"paris", "", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", "0", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", "51", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", "-1", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", "2.5", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", "ten", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", " 5", "parameter 'limit' must be a whole number from 1 to 50"},
      {"paris", "99999999999999999999", "parameter 'limit' must be a whole number from 1 to 50"},
  };
  for (const auto& c : cases) {
    // A working index is passed, so a 422 can come only from the parameters.
    const auto answer = answer_places(&index(), "", c.q, c.limit);
    EXPECT_EQ(answer.status, 422) << c.detail;
    EXPECT_EQ(answer.body, (nlohmann::ordered_json{{"detail", c.detail}})) << c.detail;
  }
}

TEST(PlacesApi, AnswersTheBestPlacesInOrder) {
  // Exactly 200 characters is within the cap, also when one of them takes two bytes.
  const std::string long_query = "Paris" + std::string(195, ' ');
  // The bodies are exact text, so the order of keys and of places counts too. "paris" finds both
  // places under the default limit, while a limit of 1 cuts Parisot off.
  const struct {
    std::optional<std::string> q;
    std::optional<std::string> limit;
    const char* body;
  } cases[] = {
      {"paris", std::nullopt,
       R"([{"name":"Paris","country":"France","admin":"Île-de-France","lat":48.85341,"lng":2.3488,"population":2138551},)"
       R"({"name":"Parisot","country":"France","admin":"","lat":44.26,"lng":1.85,"population":1500}])"},
      {"PARIS", "1",
       R"([{"name":"Paris","country":"France","admin":"Île-de-France","lat":48.85341,"lng":2.3488,"population":2138551}])"},
      {long_query, "50",
       R"([{"name":"Paris","country":"France","admin":"Île-de-France","lat":48.85341,"lng":2.3488,"population":2138551},)"
       R"({"name":"Parisot","country":"France","admin":"","lat":44.26,"lng":1.85,"population":1500}])"},
      {"é" + std::string(199, 'e'), std::nullopt, "[]"},
      {"東京", std::nullopt, "[]"},
      {"nowhere", std::nullopt, "[]"},
      // Nothing matches; one swap away is offered, marked as a guess.
      {"parsi", std::nullopt,
       R"([{"name":"Paris","country":"France","admin":"Île-de-France","lat":48.85341,"lng":2.3488,"population":2138551,"did_you_mean":true}])"},
  };
  for (const auto& c : cases) {
    const auto answer = answer_places(&index(), "", c.q, c.limit);
    EXPECT_EQ(answer.status, 200) << *c.q;
    // An indent of -1 gives compact output, and the false keeps non-ASCII letters unescaped, so
    // "Île-de-France" compares as it is written above.
    EXPECT_EQ(answer.body.dump(-1, ' ', false), c.body) << *c.q;
  }
}

// The load error must reach the caller behind the fixed text. The last check passes an empty query
// with no index and expects 422, which pins that parameters are judged before the index.
TEST(PlacesApi, WithoutAnIndexSaysWhy) {
  const auto answer = answer_places(nullptr, "places.tsv: cannot be read", "paris", std::nullopt);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body["detail"], "The place index is not available: places.tsv: cannot be read");
  // Bad parameters are still refused as such.
  EXPECT_EQ(answer_places(nullptr, "x", "", std::nullopt).status, 422);
}

}  // namespace
}  // namespace qorl
