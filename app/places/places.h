// The offline gazetteer: the world's cities (GeoNames, built into a text index by
// tools/places/make_index.mjs), loaded once and searched by name, their own or any
// other GeoNames gives them (other languages and scripts, former names: "München",
// "東京", "Bombay"). A search ignores case, accents and punctuation and matches the
// start of a name or of any word in it. A place named exactly as typed, by any of its
// names, comes before the names that merely start with the query ("tok" gives Tok,
// Alaska before Tokyo; "wien" gives Vienna before Wiener Neustadt). Within that,
// ranks follow population, a place's own exact name counting as a hundred times its
// people and a name that starts with the query as twice those of one where only a
// later word does ("paris" gives Paris, France before Paris, Texas). Text after a comma
// narrows by region or country ("springfield, illinois", "paris, us"); so does a
// region's or country's name or code after a blank when no place has the whole text
// as its name ("portland oregon", "cambridge ma"). When nothing matches, names
// within one typo (two for longer queries) are offered, marked did_you_mean.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorl::places {

struct Place {
  std::string name;     // as the gazetteer writes it ("Zürich")
  std::string country;  // English name ("Switzerland")
  std::string admin;    // first-level region ("Zurich"), "" when unknown
  double lat = 0;
  double lng = 0;
  uint64_t population = 0;
  bool did_you_mean = false;  // found only by allowing for a typo or two
};

class Gazetteer {
 public:
  // Reads an index file. Returns nullptr and sets *error ("path: what is wrong")
  // when the file cannot be read or is not an index.
  static std::unique_ptr<Gazetteer> load(const std::string& path, std::string* error);
  // Builds one from index text (the file's contents); nullptr with *error as load().
  static std::unique_ptr<Gazetteer> parse(std::string_view text, std::string* error);

  // The best `limit` places for a query, best first; none for a query with nothing
  // to match. Safe to call from several threads at once.
  std::vector<Place> search(std::string_view query, size_t limit) const;

  // The `limit` most populous places inside a box of latitudes south..north and
  // longitudes west..east (a box with west > east crosses the antimeridian), most
  // populous first. Safe to call from several threads at once.
  std::vector<Place> within(double south, double west, double north, double east,
                            size_t limit) const;

  // How many places the index holds.
  size_t size() const;

  // The query as a search compares it: folded, words single-spaced, trimmed.
  std::string fold(std::string_view text) const;

  ~Gazetteer();
  Gazetteer(const Gazetteer&) = delete;
  Gazetteer& operator=(const Gazetteer&) = delete;

 private:
  Gazetteer();
  struct Data;
  std::unique_ptr<Data> data_;
};

}  // namespace qorl::places
