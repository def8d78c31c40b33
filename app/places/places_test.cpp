#include "app/places/places.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace qorl::places {
namespace {

// The fold lines for A to Z, as the index builder writes them.
std::string ascii_folds() {
  std::string lines;
  for (char c = 'A'; c <= 'Z'; ++c) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%x", c);
    lines += "fold\t" + std::string(hex) + "\t" + static_cast<char>(c - 'A' + 'a') + "\n";
  }
  return lines;
}

// A small index in the file's own format: the folds these cases need, three
// countries, and places in no particular order.
const std::string kIndex = "qorl-places\t1\n" + ascii_folds() +
    "fold\t2d\t \n"
    "fold\t2c\t \n"
    "fold\t27\t \n"
    "fold\tc9\te\n"
    "fold\tce\ti\n"
    "fold\te3\ta\n"
    "fold\te9\te\n"
    "fold\tfc\tu\n"
    "fold\tdf\tss\n"
    "fold\t301\t\n"
    "country\tFR\tFrance\n"
    "country\tUS\tUnited States\n"
    "country\tCH\tSwitzerland\n"
    "admin\tFR.11\tÎle-de-France\n"
    "admin\tFR.84\tAuvergne-Rhône-Alpes\n"
    "admin\tUS.IL\tIllinois\n"
    "admin\tUS.MA\tMassachusetts\n"
    "admin\tUS.MO\tMissouri\n"
    "admin\tCH.ZH\tZurich\n"
    "place\tParis\tFR\t11\t48.85341\t2.3488\t2138551\n"
    "place\tZürich\tCH\tZH\t47.36667\t8.55\t341730\n"
    "place\tSaint-Étienne\tFR\t84\t45.43389\t4.39\t171483\n"
    "place\tSpringfield\tUS\tIL\t39.80172\t-89.64371\t116565\n"
    "place\tSpringfield\tUS\tMA\t42.10148\t-72.58981\t153000\n"
    "place\tSpringfield\tUS\tMO\t37.21533\t-93.29824\t166810\n"
    "place\tParis\tUS\tTX\t33.66094\t-95.55551\t24782\n"
    "place\tFontenay-sous-Paris\tFR\t11\t48.8\t2.4\t20000\n"
    "place\tParisot\tFR\t84\t44.26\t1.85\t1500\n"
    "place\tParis-l'Hôpital\tFR\t84\t46.9\t4.63\t290\n"
    "place\tSan\tFR\t99\t0\t0\t1200\n"
    "place\tSandy\tUS\tMA\t1\t1\t5000\n"
    "place\tSan Tan Valley\tUS\tIL\t2\t2\t90000\n";

const Gazetteer& index() {
  static std::string error;
  static const auto g = Gazetteer::parse(kIndex, &error);
  if (!g) ADD_FAILURE() << error;
  return *g;
}

std::vector<std::string> labels(const std::vector<Place>& found) {
  std::vector<std::string> out;
  for (const auto& p : found) out.push_back(p.name + "|" + p.admin + "|" + p.country);
  return out;
}

TEST(Gazetteer, FoldsCaseAccentsAndPunctuation) {
  const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"Zürich", "zurich"},
      {"SAINT-ÉTIENNE", "saint etienne"},
      {"  paris ,, ", "paris"},
      {"Straße", "strasse"},
      {"Sa\u0301n", "san"},  // a combining accent folds to nothing
      {"ab\u00a0cd", "ab\u00a0cd"},  // a character the table lacks stays as it is
      {"", ""},
      {"\xff", ""},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(index().fold(c.text), c.folded) << c.text;
}

TEST(Gazetteer, RanksByPopulationWithExactNamesFirst) {
  const struct {
    const char* query;
    size_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      // Exact names first; then names that start with the query count twice as
      // many people as names with a later word that does.
      {"paris", 10,
       {"Paris|Île-de-France|France", "Paris||United States",
        "Fontenay-sous-Paris|Île-de-France|France", "Parisot|Auvergne-Rhône-Alpes|France",
        "Paris-l'Hôpital|Auvergne-Rhône-Alpes|France"}},
      {"PARI", 2, {"Paris|Île-de-France|France", "Paris||United States"}},
      {"zurich", 10, {"Zürich|Zurich|Switzerland"}},
      {"Zü", 10, {"Zürich|Zurich|Switzerland"}},
      {"saint etienne", 10, {"Saint-Étienne|Auvergne-Rhône-Alpes|France"}},
      {"saint-é", 10, {"Saint-Étienne|Auvergne-Rhône-Alpes|France"}},
      {"etienne", 10, {"Saint-Étienne|Auvergne-Rhône-Alpes|France"}},
      {"springfield", 10,
       {"Springfield|Missouri|United States", "Springfield|Massachusetts|United States",
        "Springfield|Illinois|United States"}},
      // A small place named exactly as typed before a far larger one whose name only
      // starts with it.
      {"san", 10,
       {"San||France", "San Tan Valley|Illinois|United States", "Sandy|Massachusetts|United States"}},
      {"sand", 10, {"Sandy|Massachusetts|United States"}},
      // After a comma: region or country, by name or code.
      {"springfield, illinois", 10, {"Springfield|Illinois|United States"}},
      {"springfield, ma", 10, {"Springfield|Massachusetts|United States"}},
      {"paris, us", 10, {"Paris||United States"}},
      {"paris, united", 10, {"Paris||United States"}},
      {"paris, fr, ile", 10,
       {"Paris|Île-de-France|France", "Fontenay-sous-Paris|Île-de-France|France"}},
      {"paris, nowhere", 10, {}},
      {"paris,", 1, {"Paris|Île-de-France|France"}},
      // A place whose region the index does not know has no region.
      {"san, fr", 10, {"San||France"}},
      {"sans", 10, {"San||France"}},  // did you mean
      {"x", 10, {}},
      {"---", 10, {}},
      {"", 10, {}},
      {", paris", 10, {}},
      {"paris", 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labels(index().search(c.query, c.limit)), c.expected) << c.query;
}

// Places with their other names (the eighth field), regions to name after a blank,
// and names to misspell.
const std::string kOtherNames = "qorl-places\t1\n" + ascii_folds() +
    "fold\tfc\tu\n"
    "country\tDE\tGermany\n"
    "country\tCH\tSwitzerland\n"
    "country\tMC\tMonaco\n"
    "country\tUS\tUnited States\n"
    "country\tGB\tUnited Kingdom\n"
    "country\tJP\tJapan\n"
    "country\tIN\tIndia\n"
    "country\tNL\tNetherlands\n"
    "country\tAT\tAustria\n"
    "country\tIT\tItaly\n"
    "country\tAU\tAustralia\n"
    "country\tDO\tDominican Republic\n"
    "country\tMN\tMongolia\n"
    "admin\tUS.OR\tOregon\n"
    "admin\tUS.ME\tMaine\n"
    "admin\tUS.MA\tMassachusetts\n"
    "admin\tGB.ENG\tEngland\n"
    "place\tMunich\tDE\t02\t48.13743\t11.57549\t1260391\tMünchen|Monaco|ミュンヘン|MUNICH\n"
    "place\tMünchenstein\tCH\t\t47.5\t7.6\t12000\t\n"
    "place\tMonaco\tMC\t\t43.7\t7.4\t32000\n"
    "place\tTokyo\tJP\t\t35.6\t139.7\t8336599\t東京|Tokio\n"
    "place\tMumbai\tIN\t\t19.07\t72.88\t12691836\tBombay\n"
    "place\tBombay Beach\tUS\t\t33.35\t-115.73\t1200\n"
    "place\tPortland\tUS\tOR\t45.5\t-122.7\t632309\t\n"
    "place\tPortland\tUS\tME\t43.66\t-70.25\t66881\n"
    "place\tCambridge\tGB\tENG\t52.2\t0.12\t158434\n"
    "place\tCambridge\tUS\tMA\t42.37\t-71.1\t118403\n"
    "place\tAmsterdam\tNL\t\t52.37\t4.89\t741636\n"
    "place\tAmstelveen\tNL\t\t52.3\t4.86\t90000\n"
    "place\tTok\tUS\t\t63.33\t-142.99\t1258\n"
    "place\tTo\tJP\t\t35.1\t136.1\t1500\n"
    "place\tVienna\tAT\t\t48.21\t16.37\t1691468\tWien|Vienne\n"
    "place\tWiener Neustadt\tAT\t\t47.8\t16.25\t45024\n"
    "place\tRome\tIT\t\t41.89\t12.51\t2318895\tRoma\n"
    "place\tRoma\tAU\t\t-26.57\t148.79\t6906\n"
    "place\tLa Romana\tDO\t\t18.43\t-68.97\t130426\n"
    "place\tLos Angeles\tUS\t\t34.05\t-118.24\t3971883\n"
    "place\tTsagaan-Ovoo\tMN\t\t48.5\t113.2\t0\tLos\n";

TEST(Gazetteer, FindsPlacesByTheirOtherNamesRegionsAfterABlankAndTypos) {
  std::string error;
  const auto g = Gazetteer::parse(kOtherNames, &error);
  ASSERT_TRUE(g) << error;
  const struct {
    const char* query;
    std::vector<std::string> expected;
    bool did_you_mean = false;
  } cases[] = {
      // Other names, in any script; the place shows its own name.
      {"München", {"Munich|", "Münchenstein|"}},
      {"東京", {"Tokyo|"}},
      {"ミュンヘン", {"Munich|"}},
      {"tokio", {"Tokyo|"}},
      {"bombay", {"Mumbai|", "Bombay Beach|"}},
      // Another town's name in some language does not put that town behind it.
      {"monaco", {"Monaco|", "Munich|"}},
      // Named exactly as typed, by its own name or another, before a larger place
      // whose name only starts with it; the larger of two exact names first.
      {"tok", {"Tok|", "Tokyo|"}},
      {"wien", {"Vienna|", "Wiener Neustadt|"}},
      {"roma", {"Rome|", "Roma|", "La Romana|"}},
      {"tokyo", {"Tokyo|"}},
      {"to", {"To|", "Tokyo|"}},  // as short a query as the index looks up apart
      // Another name of a place of no known size is no exact name.
      {"los", {"Los Angeles|", "Tsagaan-Ovoo|"}},
      // A region or country after a blank, by name or code, as after a comma.
      {"portland oregon", {"Portland|Oregon"}},
      {"portland maine", {"Portland|Maine"}},
      {"Cambridge MA", {"Cambridge|Massachusetts"}},
      {"cambridge united kingdom", {"Cambridge|England"}},
      {"cambridge", {"Cambridge|England", "Cambridge|Massachusetts"}},
      // One or two wrong, missing or swapped letters, only when nothing matches.
      {"amsterdm", {"Amsterdam|"}, true},
      {"amstredam", {"Amsterdam|"}, true},
      {"amsterdamm", {"Amsterdam|"}, true},
      {"amsterdan", {"Amsterdam|"}, true},
      {"amstrdm", {"Amsterdam|"}, true},
      {"Portlnd, maine", {"Portland|Maine"}, true},
      {"Portlnd maine", {"Portland|Maine"}, true},
      {"amst", {"Amsterdam|", "Amstelveen|"}},
      {"amsx", {}},  // too short for a guess
      {"zmsterdam", {}},  // the first letter is taken as typed
  };
  for (const auto& c : cases) {
    const auto found = g->search(c.query, 10);
    std::vector<std::string> got;
    for (const auto& p : found) {
      got.push_back(p.name + "|" + p.admin);
      EXPECT_EQ(p.did_you_mean, c.did_you_mean) << c.query;
    }
    // Only the first results count where others follow by population.
    if (got.size() > c.expected.size()) got.resize(c.expected.size());
    EXPECT_EQ(got, c.expected) << c.query;
  }
}

TEST(Gazetteer, AnswersCoordinatesAndPopulation) {
  const auto found = index().search("zurich", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].lat, 47.36667);
  EXPECT_DOUBLE_EQ(found[0].lng, 8.55);
  EXPECT_EQ(found[0].population, 341730u);
  EXPECT_EQ(index().size(), 13u);
}

TEST(Gazetteer, CountsAPlaceOnceWhenTwoOfItsWordsMatch) {
  std::string error;
  const auto g = Gazetteer::parse(
      "qorl-places\t1\ncountry\tUS\tUnited States\n"
      "place\tsan san\tUS\t\t1\t1\t10\nplace\tsan\tUS\t\t2\t2\t10\n"
      "place\tx san\tUS\t\t3\t3\t10\n",
      &error);
  ASSERT_TRUE(g) << error;
  EXPECT_EQ(labels(g->search("san", 10)),
            (std::vector<std::string>{"san||United States", "san san||United States",
                                      "x san||United States"}));
}

TEST(Gazetteer, AnswersAOneOrTwoLetterQueryWithTheLargestOfManyNamesThatStartAlike) {
  // More names with one start than the quick answer keeps of each.
  std::string text = "qorl-places\t1\n" + ascii_folds() + "country\tUS\tUnited States\n";
  for (int i = 1; i <= 100; ++i)
    text += "place\tSa " + std::to_string(i) + "\tUS\t\t1\t1\t" + std::to_string(i * 10) + "\n";
  std::string error;
  const auto g = Gazetteer::parse(text, &error);
  ASSERT_TRUE(g) << error;
  for (const char* query : {"s", "sa", "SA"}) {
    EXPECT_EQ(labels(g->search(query, 3)),
              (std::vector<std::string>{"Sa 100||United States", "Sa 99||United States",
                                        "Sa 98||United States"}))
        << query;
    const auto all = g->search(query, 100);
    ASSERT_EQ(all.size(), 100u) << query;
    EXPECT_EQ(all.back().name, "Sa 1") << query;
  }
}

TEST(Gazetteer, RefusesWhatIsNotAnIndex) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "line 0: empty"},
      {"qorl-places\t2\n", "line 1: not a place index (or another version)"},
      {"qorl-places\t1\nplace\tA\tFR\t\t1\t1\t1\n", "line 2: unknown country FR"},
      {"qorl-places\t1\ncountry\tFR\tFrance\nplace\tA\tFR\t\t91\t1\t1\n",
       "line 3: bad coordinates"},
      {"qorl-places\t1\ncountry\tFR\tFrance\nplace\tA\tFR\t\t1\t181\t1\n",
       "line 3: bad coordinates"},
      {"qorl-places\t1\ncountry\tFR\tFrance\nplace\tA\tFR\t\t1\t1\t-1\n",
       "line 3: bad population"},
      {"qorl-places\t1\ncountry\tFR\tFrance\nplace\t\tFR\t\t1\t1\t1\n", "line 3: bad name"},
      {"qorl-places\t1\nplace\tA\tFR\n", "line 2: unknown record"},
      {"qorl-places\t1\nfold\tzz\ta\n", "line 2: bad code point"},
      {"qorl-places\t1\nadmin\tFR11\tX\n", "line 2: admin code without its country"},
      {"qorl-places\t1\n\xff\n", "line 0: not UTF-8"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(Gazetteer::parse(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(Gazetteer, LoadNamesTheFileItCannotRead) {
  std::string error;
  EXPECT_FALSE(Gazetteer::load("/nonexistent/places.tsv", &error));
  EXPECT_EQ(error, "/nonexistent/places.tsv: cannot be read");
}

// The index the build makes from the GeoNames packages.
class BuiltIndex : public testing::Test {
 protected:
  static const Gazetteer& built() {
    static std::string error;
    static const auto g = Gazetteer::load(QORL_PLACES_INDEX, &error);
    if (!g) ADD_FAILURE() << error;
    return *g;
  }
};

TEST_F(BuiltIndex, FindsTheBestKnownPlaceFirst) {
  const struct {
    const char* query;
    const char* name;
    const char* country;
  } cases[] = {
      {"paris", "Paris", "France"},
      {"London", "London", "United Kingdom"},
      {"new york", "New York City", "United States"},
      {"zurich", "Zürich", "Switzerland"},
      {"SAO PAULO", "São Paulo", "Brazil"},
      {"saint-etienne", "Saint-Étienne", "France"},
      {"tokyo", "Tokyo", "Japan"},
      {"tok", "Tok", "United States"},
      {"sydney, au", "Sydney", "Australia"},
      {"cairo", "Cairo", "Egypt"},
      // Other names GeoNames gives a place: local spellings and scripts, former names.
      {"München", "Munich", "Germany"},
      {"Wien", "Vienna", "Austria"},
      {"Roma", "Rome", "Italy"},
      {"東京", "Tokyo", "Japan"},
      {"Москва", "Moscow", "Russia"},
      {"Bombay", "Mumbai", "India"},
      {"Calcutta", "Kolkata", "India"},
      {"Portland Oregon", "Portland", "United States"},
      {"Cambridge MA", "Cambridge", "United States"},
      {"Amsterdm", "Amsterdam", "Netherlands"},
      {"Barcelna", "Barcelona", "Spain"},
  };
  for (const auto& c : cases) {
    const auto found = built().search(c.query, 5);
    ASSERT_FALSE(found.empty()) << c.query;
    EXPECT_EQ(found[0].name, c.name) << c.query;
    EXPECT_EQ(found[0].country, c.country) << c.query;
  }
  EXPECT_GT(built().size(), 100000u);
}

TEST_F(BuiltIndex, ListsSeveralSpringfieldsWithTheirRegions) {
  const auto found = built().search("springfield", 10);
  std::set<std::string> regions;
  for (const auto& p : found) {
    EXPECT_EQ(p.name, "Springfield");
    regions.insert(p.admin);
  }
  EXPECT_EQ(found.size(), 10u);
  EXPECT_EQ(regions.size(), found.size());  // ten places, ten regions
  EXPECT_TRUE(regions.count("Illinois"));
  EXPECT_TRUE(regions.count("Massachusetts"));
  EXPECT_TRUE(regions.count("Missouri"));
}

}  // namespace
}  // namespace qorl::places
