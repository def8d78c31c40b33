/*
 * Loads a text index of places and answers name searches over it. The lines first fill the fold
 * table, countries, regions and places; then places are sorted by population, their names folded
 * into keys, and an entry for each word of a key put into a sorted list. A search folds the query
 * through the same table, finds the entries that start with it by binary search, drops those the
 * filters refuse and ranks the rest. Records refer to each other by index and to texts by arena
 * offset, so the order of these stages matters.
 */
#include "app/places.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "engine/text.h"

namespace qorl::places {
namespace {

constexpr std::string_view MAGIC = "qorl-places\t1";
// Marks a place without a region. The country and region tables stop growing at this many entries,
// so their indices end at 0xFFFE and never meet it.
constexpr uint16_t NO_ADMIN = 0xFFFF;

// Ranking: the decimal logarithm of the population in millionths, raised for an
// exact name (ten times the people) and for a name that starts with the query
// (twice the people of a name where only a later word does).
constexpr uint32_t SCALE = 1000000;
constexpr uint32_t EXACT_BONUS = SCALE;
constexpr uint32_t NAME_PREFIX_BONUS = 301030;  // log10(2)
constexpr uint32_t BONUS_ROOM = 2 * SCALE;      // keeps every rank positive

// A place in 32 bytes: its texts live in one shared arena.
struct Record {
  // Offsets rather than views, because the arena may move in memory whenever text is added.
  uint32_t name_off;
  uint32_t key_off;
  uint16_t name_len;
  uint16_t key_len;
  int32_t lat_e5;
  int32_t lng_e5;
  uint32_t population;
  uint16_t country;
  uint16_t admin;
  uint32_t size_rank;  // BONUS_ROOM + (10 - log10(population + 1)) * SCALE: smaller is bigger
};

// Where a word of a place's folded name starts; sorted by the text from there on.
struct WordStart {
  uint32_t place;
  uint32_t off;
  uint16_t len;
};

struct Region {
  std::string code;  // "FR", or the region's code within its country ("11", "IL")
  std::string name;
  std::string key;  // the folded name
};

// Empty fields are kept: "a,,b" gives three and an empty line one, so callers can read the first
// field unchecked. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(sep, start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// Length of the UTF-8 sequence a lead byte starts (the text is known to be valid).
size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// A sequence's bytes packed into one number: the fold table's key.
uint32_t pack(std::string_view seq) {
  // A sequence has at most four bytes, which just fit; é, bytes C3 A9, becomes 0xC3A9.
  uint32_t v = 0;
  for (unsigned char c : seq) v = (v << 8) | c;
  return v;
}

std::string encode(char32_t cp) {
  std::string out;
  nimbret::append_utf8(out, cp);
  return out;
}

bool valid_utf8(std::string_view s) { return nimbret::utf8_drop_invalid(s).size() == s.size(); }

// The whole field must be the number: "12a", an empty field and a value too large for T are
// refused, as is a minus sign when T is unsigned.
template <typename T>
bool parse_int(std::string_view s, T* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Decimal degrees with at most five decimals, as hundred-thousandths.
bool parse_e5(std::string_view s, double limit, int32_t* out) {
  // 48.8584 is stored as 4885840, and 180 degrees as 18000000, well within int32_t. The range test
  // is negated so that a NaN fails it too.
  double v;
  if (!nimbret::parse_decimal(s, &v) || !(std::fabs(v) <= limit)) return false;
  *out = static_cast<int32_t>(std::lround(v * 1e5));
  return true;
}

// Whether `prefix` starts `key` or one of its words.
bool word_prefix(std::string_view key, std::string_view prefix) {
  // An empty prefix would match every key; search leaves out empty filters for that reason.
  for (size_t at = 0; at != std::string_view::npos;) {
    if (key.substr(at).starts_with(prefix)) return true;
    at = key.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  return false;
}

}  // namespace

struct Gazetteer::Data {
  std::string arena;
  std::vector<Record> places;  // most populous first
  std::vector<WordStart> words;
  std::vector<Region> countries;
  std::vector<Region> admins;
  std::string ascii_fold[128];
  std::unordered_map<uint32_t, std::string> fold;  // beyond ASCII

  std::string_view text(uint32_t off, uint32_t len) const {
    return std::string_view(arena).substr(off, len);
  }
  std::string_view key(const Record& r) const { return text(r.key_off, r.key_len); }
  std::string_view word(const WordStart& w) const { return text(w.off, w.len); }

  // Folds valid UTF-8: each character through the table, then blanks collapsed.
  std::string fold_text(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      const unsigned char lead = s[i];
      const size_t len = std::min(sequence_length(lead), s.size() - i);
      if (lead < 0x80) {
        out += ascii_fold[lead];
      } else {
        const auto seq = s.substr(i, len);
        const auto it = fold.find(pack(seq));
        out += it == fold.end() ? std::string(seq) : it->second;
      }
      i += len;
    }
    // A second pass, since the table may turn a character into a space, into several characters or
    // into nothing. Runs shrink to one space as they are copied, so at most one is left at the end
    // to remove.
    std::string single;
    single.reserve(out.size());
    for (char c : out) {
      if (c == ' ' && (single.empty() || single.back() == ' ')) continue;
      single += c;
    }
    if (!single.empty() && single.back() == ' ') single.pop_back();
    return single;
  }

  uint32_t add_text(std::string_view s) {
    const auto off = static_cast<uint32_t>(arena.size());
    arena.append(s);
    return off;
  }

  // The filter must already be folded. Names match by the start of one of their words, codes only
  // as a whole: "il" finds the region code IL, "i" does not.
  bool matches_filter(const Record& r, std::string_view filter) const {
    const Region& country = countries[r.country];
    if (filter == country.key || word_prefix(country.key, filter)) return true;
    if (nimbret::ascii_lower(country.code) == filter) return true;
    if (r.admin == NO_ADMIN) return false;
    const Region& admin = admins[r.admin];
    return word_prefix(admin.key, filter) || nimbret::ascii_lower(admin.code) == filter;
  }

  Place place(const Record& r) const {
    Place p;
    p.name = std::string(text(r.name_off, r.name_len));
    p.country = countries[r.country].name;
    if (r.admin != NO_ADMIN) p.admin = admins[r.admin].name;
    p.lat = r.lat_e5 / 1e5;
    p.lng = r.lng_e5 / 1e5;
    p.population = r.population;
    return p;
  }
};

Gazetteer::Gazetteer() : data_(std::make_unique<Data>()) {}
// Defined here because deleting Data needs its complete type.
Gazetteer::~Gazetteer() = default;

std::unique_ptr<Gazetteer> Gazetteer::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto gazetteer = parse(text.str(), error);
  if (!gazetteer) *error = path + ": " + *error;
  return gazetteer;
}

// Returns null with the error set at the first line it cannot use. Countries and regions must come
// before the places that name them; fold lines may follow those places, since keys are made after
// the last line is read.
std::unique_ptr<Gazetteer> Gazetteer::parse(std::string_view text, std::string* error) {
  std::unique_ptr<Gazetteer> g(new Gazetteer());
  Data& d = *g->data_;
  for (int c = 0; c < 128; ++c) d.ascii_fold[c] = std::string(1, static_cast<char>(c));
  std::unordered_map<std::string, uint16_t> country_index;
  std::unordered_map<std::string, uint16_t> admin_index;  // "FR.11"

  size_t line_no = 0;
  const auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line_no) + ": " + what;
    return nullptr;
  };
  // Checked once for the whole text, as fold_text takes each character's length from its lead byte
  // alone.
  if (!valid_utf8(text)) return fail("not UTF-8");

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (line_no == 1) {
      if (line != MAGIC) return fail("not a place index (or another version)");
      continue;
    }
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    if (f[0] == "fold" && f.size() == 3) {
      uint32_t cp;
      const auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), cp, 16);
      if (ec != std::errc() || p != f[1].data() + f[1].size() || cp > 0x10FFFF)
        return fail("bad code point");
      if (cp < 128) d.ascii_fold[cp] = std::string(f[2]);
      else d.fold[pack(encode(cp))] = std::string(f[2]);
    } else if (f[0] == "country" && f.size() == 3) {
      if (d.countries.size() >= NO_ADMIN) return fail("too many countries");
      // When a code is repeated, later places get the newer entry and earlier ones keep theirs.
      country_index[std::string(f[1])] = static_cast<uint16_t>(d.countries.size());
      d.countries.push_back({std::string(f[1]), std::string(f[2]), ""});
    } else if (f[0] == "admin" && f.size() == 3) {
      const size_t dot = f[1].find('.');
      if (dot == std::string_view::npos) return fail("admin code without its country");
      if (d.admins.size() >= NO_ADMIN) return fail("too many regions");
      admin_index[std::string(f[1])] = static_cast<uint16_t>(d.admins.size());
      d.admins.push_back({std::string(f[1].substr(dot + 1)), std::string(f[2]), ""});
    } else if (f[0] == "place" && f.size() == 7) {
      Record r{};
      const auto country = country_index.find(std::string(f[2]));
      if (country == country_index.end()) return fail("unknown country " + std::string(f[2]));
      r.country = country->second;
      // Unlike an unknown country, an unknown region is no error: the place is kept without one.
      const auto admin = admin_index.find(std::string(f[2]) + "." + std::string(f[3]));
      r.admin = admin == admin_index.end() ? NO_ADMIN : admin->second;
      if (!parse_e5(f[4], 90, &r.lat_e5) || !parse_e5(f[5], 180, &r.lng_e5))
        return fail("bad coordinates");
      if (!parse_int(f[6], &r.population)) return fail("bad population");
      // 999999 people give 2000000 + (10 - 6) * 1000000 = 6000000. An exact name lowers that to
      // 5000000, level with a place of 9999999 people without a bonus. The largest 32-bit
      // population has a logarithm below 10, so the term stays positive.
      r.size_rank = BONUS_ROOM + static_cast<uint32_t>(std::lround(
                                     (10.0 - std::log10(r.population + 1.0)) * SCALE));
      if (f[1].empty() || f[1].size() > 0xFFFF) return fail("bad name");
      r.name_off = d.add_text(f[1]);
      r.name_len = static_cast<uint16_t>(f[1].size());
      d.places.push_back(r);
    } else {
      return fail("unknown record");
    }
  }
  if (line_no == 0) return fail("empty");
  // Most populous first, so that equal ranks keep that order.
  std::stable_sort(d.places.begin(), d.places.end(),
                   [](const Record& a, const Record& b) { return a.population > b.population; });

  // Folded keys once the whole fold table is known.
  for (auto* regions : {&d.countries, &d.admins})
    for (Region& region : *regions) region.key = d.fold_text(region.name);
  // Must run after the sort, because each WordStart keeps its place's index.
  for (uint32_t i = 0; i < d.places.size(); ++i) {
    Record& r = d.places[i];
    const std::string key = d.fold_text(d.text(r.name_off, r.name_len));
    r.key_off = d.add_text(key);
    // Folding can lengthen a name beyond 16 bits; such a key is cut, not refused.
    r.key_len = static_cast<uint16_t>(std::min<size_t>(key.size(), 0xFFFF));
    // "new york" gets two entries, "new york" and "york": each runs to the end of the key, so a
    // query may span several words.
    for (size_t at = 0; at < r.key_len; ++at) {
      if (at == 0 || key[at - 1] == ' ')
        d.words.push_back({i, static_cast<uint32_t>(r.key_off + at),
                           static_cast<uint16_t>(r.key_len - at)});
    }
  }
  d.arena.shrink_to_fit();
  d.words.shrink_to_fit();
  std::sort(d.words.begin(), d.words.end(), [&d](const WordStart& a, const WordStart& b) {
    const auto wa = d.word(a), wb = d.word(b);
    return wa != wb ? wa < wb : a.place < b.place;
  });
  return g;
}

size_t Gazetteer::size() const { return data_->places.size(); }

std::string Gazetteer::fold(std::string_view text) const {
  return valid_utf8(text) ? data_->fold_text(text) : std::string();
}

// The text before the first comma is the name, and each later part that is not blank is a filter
// that must match. Without a name there are no results, whatever the filters.
std::vector<Place> Gazetteer::search(std::string_view query, size_t limit) const {
  const Data& d = *data_;
  if (limit == 0 || !valid_utf8(query)) return {};
  const auto parts = split(query, ',');
  const std::string name = d.fold_text(parts[0]);
  if (name.empty()) return {};
  std::vector<std::string> filters;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string filter = d.fold_text(parts[i]);
    if (!filter.empty()) filters.push_back(std::move(filter));
  }

  // Every word that starts with the query, as (rank, place): the smallest pairs are
  // the best matches.
  const auto first = std::lower_bound(
      d.words.begin(), d.words.end(), name,
      [&d](const WordStart& w, const std::string& q) { return d.word(w) < q; });
  std::vector<uint64_t> found;
  // Texts that share a prefix lie next to each other in the sorted list, so the first miss ends
  // the run.
  for (auto it = first; it != d.words.end(); ++it) {
    const std::string_view word = d.word(*it);
    if (!word.starts_with(name)) break;
    const Record& r = d.places[it->place];
    const bool whole = it->off == r.key_off;
    // For the query "york", York gets the exact bonus, Yorkton the prefix bonus and New York none,
    // as its match starts at a later word.
    const uint32_t bonus = !whole ? 0 : word.size() == name.size() ? EXACT_BONUS : NAME_PREFIX_BONUS;
    bool keep = true;
    for (const auto& filter : filters) keep = keep && d.matches_filter(r, filter);
    // With the rank in the high half, comparing the numbers orders by rank and then by index,
    // which puts the more populous place first.
    if (keep) found.push_back(static_cast<uint64_t>(r.size_rank - bonus) << 32 | it->place);
  }

  // Sort only as far as needed: a place found through two of its words counts once.
  std::vector<uint32_t> chosen;
  size_t sorted = 0;
  while (chosen.size() < limit && sorted < found.size()) {
    // With a limit of 10 the first round sorts 28 entries, the next goes up to 56, and so on, only
    // while duplicates leave places to fill. Entries already sorted are no larger than the rest,
    // so each round can start where the last one stopped.
    const size_t upto = std::min(found.size(), std::max<size_t>(2 * limit + 8, 2 * sorted));
    std::partial_sort(found.begin() + sorted, found.begin() + upto, found.end());
    for (; sorted < upto && chosen.size() < limit; ++sorted) {
      const auto place = static_cast<uint32_t>(found[sorted] & 0xFFFFFFFF);
      if (std::find(chosen.begin(), chosen.end(), place) == chosen.end()) chosen.push_back(place);
    }
  }
  std::vector<Place> out;
  out.reserve(chosen.size());
  for (uint32_t i : chosen) out.push_back(d.place(d.places[i]));
  return out;
}

}  // namespace qorl::places
