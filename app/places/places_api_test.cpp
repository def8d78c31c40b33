/*
 * Checks the two answer functions directly, without a server, on two small indexes written out as
 * text. One index serves the name searches and the other the box searches; each is parsed on first
 * use and then shared by the tests that need it. Most tests run a table of cases and compare the
 * status and either the exact JSON or the names in order. Passing nullptr for the gazetteer stands
 * for an index that could not be loaded.
 */
#include "app/places/places_api.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

const places::Gazetteer& index() {
  // Static like g, and declared before it, because the one call to parse that initialises g writes
  // here.
  static std::string error;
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
  // Each case breaks one rule. The limits 0 and 51 lie just outside 1 to 50, and 201 letters are
  // one past the cap. The no-break space shows that trimming goes beyond ASCII blanks.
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
    const auto answer = answer_places(&index(), "", c.q, c.limit);
    EXPECT_EQ(answer.status, 422) << c.detail;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(answer.body, (nlohmann::ordered_json{{"detail", c.detail}})) << c.detail;
  }
}

TEST(PlacesApi, AnswersTheBestPlacesInOrder) {
  // Exactly 200 characters is within the cap, also when one of them takes two bytes.
  const std::string long_query = "Paris" + std::string(195, ' ');
  // The long query is "Paris" and 195 blanks: the blanks count towards the 200 characters but do
  // not change what is found. The one that begins with "é" has 200 characters in 201 bytes, so a
  // cap counted in bytes would refuse it.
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
    EXPECT_EQ(answer.body.dump(-1, ' ', false), c.body) << *c.q;
  }
}

TEST(PlacesApi, WithoutAnIndexSaysWhy) {
  // The load error is passed in by hand, and must come back word for word after the fixed text.
  const auto answer = answer_places(nullptr, "places.tsv: cannot be read", "paris", std::nullopt);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body["detail"], "The place index is not available: places.tsv: cannot be read");
  // Bad parameters are still refused as such.
  EXPECT_EQ(answer_places(nullptr, "x", "", std::nullopt).status, 422);
}

// A few places around the world and across the antimeridian.
const places::Gazetteer& world() {
  static std::string error;
  // The places are not in order of population, so a right answer cannot come from the order of the
  // lines alone. Suva and Labasa lie just west of the antimeridian.
  static const auto g = places::Gazetteer::parse(
      "qorl-places\t1\ncountry\tFR\tFrance\ncountry\tFJ\tFiji\ncountry\tUS\tUnited States\n"
      "place\tParis\tFR\t\t48.85341\t2.3488\t2138551\n"
      "place\tSuva\tFJ\t\t-18.14161\t178.44149\t77366\n"
      "place\tBoulogne-Billancourt\tFR\t\t48.83545\t2.24128\t106367\n"
      "place\tLabasa\tFJ\t\t-16.41667\t179.38333\t27949\n"
      "place\tUtqiagvik\tUS\t\t71.29058\t-156.78872\t4212\n"
      "place\tMontreuil\tFR\t\t48.86415\t2.44322\t90652\n",
      &error);
  if (!g) ADD_FAILURE() << error;
  return *g;
}

// Joins the names in the order of the answer, so one string comparison checks both which places
// were found and their order; an empty array gives "".
std::string names(const nlohmann::ordered_json& body) {
  std::string out;
  for (const auto& p : body) out += (out.empty() ? "" : ",") + p["name"].get<std::string>();
  return out;
}

TEST(PlacesWithin, TheLargestPlacesInTheBoxFirst) {
  const std::optional<std::string> none;
  // In "-20,179,-15,178" the west edge is above the east one, so the box runs from 179 eastwards
  // round the globe to 178 and leaves out only the strip between them. Labasa at 179.38 is inside,
  // Suva at 178.44 is not. Moving the west edge from 2.2 to 2.3 in the French box drops
  // Boulogne-Billancourt, at 2.24.
  const struct {
    std::string box;
    std::optional<std::string> limit;
    const char* names;
  } cases[] = {
      {"48.8,2.2,48.9,2.5", none, "Paris,Boulogne-Billancourt,Montreuil"},
      {"48.8,2.2,48.9,2.5", "2", "Paris,Boulogne-Billancourt"},
      {"48.8,2.3,48.9,2.5", none, "Paris,Montreuil"},
      // A place on the edge is inside.
      {"48.85341,2.3488,48.85341,2.3488", none, "Paris"},
      // West greater than east crosses the antimeridian.
      {"-20,178,-15,-179", none, "Suva,Labasa"},
      {"-20,179,-15,178", none, "Labasa"},
      {" -90 , -180 , 90 , 180 ", "50", "Paris,Boulogne-Billancourt,Montreuil,Suva,Labasa,Utqiagvik"},
      {"0,0,1,1", none, ""},
  };
  for (const auto& c : cases) {
    const auto answer = answer_places_within(&world(), "", c.box, c.limit);
    EXPECT_EQ(answer.status, 200) << c.box;
    EXPECT_EQ(names(answer.body), c.names) << c.box;
  }
  // The table compares names only, so this case checks a whole object. Three French places lie in
  // the box and the limit of 1 keeps the largest. There is no "did_you_mean" key.
  const auto one = answer_places_within(&world(), "", std::string("48,2,49,3"), std::string("1"));
  EXPECT_EQ(one.body.dump(-1, ' ', false),
            R"([{"name":"Paris","country":"France","admin":"","lat":48.85341,"lng":2.3488,"population":2138551}])");
}

TEST(PlacesWithin, RefusesBadParameters) {
  const char* box = "parameter 'box' must be SOUTH,WEST,NORTH,EAST in degrees, south not above north";
  // The range cases put one coordinate a single degree too far, and "2,0,1,1" has its south above
  // its north. The last two have a good box, so that the limit is what gets refused.
  const struct {
    std::optional<std::string> box;
    std::optional<std::string> limit;
    const char* detail;
  } cases[] = {
      {std::nullopt, std::nullopt, "parameter 'box' is required"},
      {"", std::nullopt, box},
      {"1,2,3", std::nullopt, box},
      {"1,2,3,4,5", std::nullopt, box},
      {"1,2,3,x", std::nullopt, box},
      {"0x1,2,3,4", std::nullopt, box},
      {"inf,2,3,4", std::nullopt, box},
      {"-91,0,0,0", std::nullopt, box},
      {"0,0,91,0", std::nullopt, box},
      {"0,-181,1,0", std::nullopt, box},
      {"0,0,1,181", std::nullopt, box},
      {"2,0,1,1", std::nullopt, box},
      {"0,0,1,1", "0", "parameter 'limit' must be a whole number from 1 to 50"},
      {"0,0,1,1", "51", "parameter 'limit' must be a whole number from 1 to 50"},
  };
  for (const auto& c : cases) {
    const auto answer = answer_places_within(&world(), "", c.box, c.limit);
    EXPECT_EQ(answer.status, 422) << c.box.value_or("(none)");
    EXPECT_EQ(answer.body, (nlohmann::ordered_json{{"detail", c.detail}})) << c.box.value_or("(none)");
  }
  // The box has to be valid here, as a bad one would give 422 before the absent index is noticed.
  EXPECT_EQ(answer_places_within(nullptr, "gone", std::string("0,0,1,1"), std::nullopt).status, 503);
}

}  // namespace
}  // namespace qorl
