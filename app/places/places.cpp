#include "app/places/places.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "app/platform/platform.h"
#include "engine/text.h"

namespace qorl::places {
namespace {

constexpr std::string_view MAGIC = "qorl-places\t1";
constexpr uint16_t NO_ADMIN = 0xFFFF;

// Ranking: a place named exactly as typed (by its own name, or another if it is not
// tiny) comes before every name that merely starts with the query or has a later word that does. Within
// each of those two tiers: the decimal logarithm of the population in millionths,
// raised for the place's own exact name (a hundred times the people) and for a name
// that starts with the query (twice the people of a name where only a later word
// does). Another name of a place counts for less: exactly typed, as twice its people;
// else as a later word. Many of them are some other town's name in some language
// ("Monaco" is Munich in Italian), and the town that bears it should come first.
constexpr uint32_t SCALE = 1000000;
constexpr uint32_t EXACT_BONUS = 2 * SCALE;
constexpr uint32_t NAME_PREFIX_BONUS = 301030;  // log10(2)
constexpr uint32_t BONUS_ROOM = 2 * SCALE;      // keeps every rank positive
// Added to the rank of every match that is not an exact name: larger than any rank
// within the exact tier (BONUS_ROOM plus ten decades of population).
constexpr uint32_t INEXACT_TIER = 16 * SCALE;
// Another name puts a place in the exact tier only when the place has at least this
// many people: GeoNames gives hamlets and places of unknown size other names that
// big cities start with ("Los", a village of population 0, before Los Angeles).
constexpr uint32_t OTHER_NAME_EXACT_PEOPLE = 1000;
// Names within this many wrong, missing, extra or swapped letters are offered as
// "did you mean" when nothing matches: one for short queries, two from this length on.
constexpr size_t TYPO_MIN_LENGTH = 4, TWO_TYPOS_LENGTH = 7;
constexpr char ALT_SEPARATOR = '|';
// How many names of each group of a two-byte start are kept for the quick answer to
// a query of one or two bytes; a search for more results than that ranks them all.
constexpr size_t SHORT_GROUP_BEST = 64;

// A place in 32 bytes: its texts live in one shared arena.
struct Record {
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

// Where a word of one of a place's folded names starts; sorted by the text from there
// on. `len` runs to the end of the name (at most MAX_WORD bytes of it are searched);
// `name_start`: the word is the first of the name; `alternate`: the name is one of
// the place's other names. Packed in 8 bytes: there are half a million of them.
constexpr uint32_t PLACE_BITS = 20, LEN_BITS = 10;
constexpr size_t MAX_PLACES = (size_t{1} << PLACE_BITS) - 1;
constexpr size_t MAX_WORD = (size_t{1} << LEN_BITS) - 1;
struct WordStart {
  uint32_t off;
  uint32_t place : PLACE_BITS;
  uint32_t len : LEN_BITS;
  uint32_t name_start : 1;
  uint32_t alternate : 1;
};
static_assert(sizeof(WordStart) == 8);

struct Region {
  std::string code;  // "FR", or the region's code within its country ("11", "IL")
  std::string name;
  std::string key;  // the folded name
};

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

template <typename T>
bool parse_int(std::string_view s, T* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Decimal degrees with at most five decimals, as hundred-thousandths.
bool parse_e5(std::string_view s, double limit, int32_t* out) {
  double v;
  if (!nimbret::parse_decimal(s, &v) || !(std::fabs(v) <= limit)) return false;
  *out = static_cast<int32_t>(std::lround(v * 1e5));
  return true;
}

// Whether `prefix` starts `key` or one of its words.
bool word_prefix(std::string_view key, std::string_view prefix) {
  for (size_t at = 0; at != std::string_view::npos;) {
    if (key.substr(at).starts_with(prefix)) return true;
    at = key.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  return false;
}

// Longest query a typo is looked for in, in bytes (a name is rarely longer).
constexpr size_t TYPO_MAX_LENGTH = 48;

// Edit distance counting a swap of neighbours as one (optimal string alignment), or
// more than `most` as soon as it must be: rows are cut to the band around the
// diagonal. Both texts at most TYPO_MAX_LENGTH + 2 bytes.
size_t edits_within(std::string_view a, std::string_view b, size_t most) {
  const size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > most) return most + 1;
  const size_t far = most + 1;
  constexpr size_t W = TYPO_MAX_LENGTH + 3;
  size_t rows[3][W];
  size_t *before = rows[0], *row = rows[1], *now = rows[2];
  for (size_t j = 0; j <= m; ++j) row[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) now[j] = far;
    now[0] = i;
    const size_t from = i > most ? i - most : 1, to = std::min(m, i + most);
    size_t best = now[0];
    for (size_t j = from; j <= to; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t v = std::min({row[j] + 1, now[j - 1] + 1, row[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, before[j - 2] + 1);
      now[j] = std::min(v, far);
      best = std::min(best, now[j]);
    }
    if (best > most) return far;
    size_t* spare = before;
    before = row;
    row = now;
    now = spare;
  }
  return std::min(row[m], far);
}

// (rank << 32 | place) pairs: the smallest are the best matches.
using Found = std::vector<uint64_t>;

// The `limit` best places of `found`, each once (a place found through two of its
// words or names counts once), best first.
std::vector<uint32_t> best(Found& found, size_t limit) {
  std::vector<uint32_t> chosen;
  size_t sorted = 0;
  while (chosen.size() < limit && sorted < found.size()) {
    const size_t upto = std::min(found.size(), std::max<size_t>(2 * limit + 8, 2 * sorted));
    std::partial_sort(found.begin() + sorted, found.begin() + upto, found.end());
    for (; sorted < upto && chosen.size() < limit; ++sorted) {
      const auto place = static_cast<uint32_t>(found[sorted] & 0xFFFFFFFF);
      if (std::find(chosen.begin(), chosen.end(), place) == chosen.end()) chosen.push_back(place);
    }
  }
  return chosen;
}

bool is_letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
  });
}

}  // namespace

struct Gazetteer::Data {
  std::string arena;
  std::vector<Record> places;  // most populous first
  std::vector<WordStart> words;
  std::vector<uint32_t> name_words;  // the words that start a name, in the same order
  // The words that start a name again, by their first two bytes and then by rank,
  // the best SHORT_GROUP_BEST of each: a query of one or two bytes takes the best
  // few of each such group instead of ranking the tens of thousands of names that
  // start with it.
  std::vector<uint32_t> short_words;

  std::string_view lead(uint32_t word) const { return this->word(words[word]).substr(0, 2); }
  uint32_t lead_rank(uint32_t word) const {
    const WordStart& w = words[word];
    return places[w.place].size_rank - (w.alternate ? 0 : NAME_PREFIX_BONUS);
  }
  std::vector<Region> countries;
  std::vector<Region> admins;
  std::unordered_set<std::string> region_words;  // folded names and codes of regions
  std::string ascii_fold[128];
  // Beyond ASCII: each character's packed sequence and where what it folds to lies in
  // fold_texts, sorted by the sequence. Tens of thousands of entries: a hash map of
  // strings would cost ten times the memory.
  struct Fold {
    uint32_t seq;
    uint32_t off;
    uint32_t len;
  };
  std::vector<Fold> folds;
  std::string fold_texts;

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
        const uint32_t key = pack(seq);
        const auto it = std::lower_bound(folds.begin(), folds.end(), key,
                                         [](const Fold& f, uint32_t k) { return f.seq < k; });
        if (it != folds.end() && it->seq == key) out.append(fold_texts, it->off, it->len);
        else out += seq;
      }
      i += len;
    }
    std::string single;
    single.reserve(out.size());
    for (char c : out) {
      if (c == ' ' && (single.empty() || single.back() == ' ')) continue;
      single += c;
    }
    if (!single.empty() && single.back() == ' ') single.pop_back();
    return single;
  }

  uint32_t add_fold_text(std::string_view s) {
    const auto off = static_cast<uint32_t>(fold_texts.size());
    fold_texts.append(s);
    return off;
  }

  uint32_t add_text(std::string_view s) {
    const auto off = static_cast<uint32_t>(arena.size());
    arena.append(s);
    return off;
  }

  bool matches_filter(const Record& r, std::string_view filter) const {
    const Region& country = countries[r.country];
    if (filter == country.key || word_prefix(country.key, filter)) return true;
    if (nimbret::ascii_lower(country.code) == filter) return true;
    if (r.admin == NO_ADMIN) return false;
    const Region& admin = admins[r.admin];
    return word_prefix(admin.key, filter) || nimbret::ascii_lower(admin.code) == filter;
  }

  // Every name with a word that starts with `name` and that passes the filters;
  // *exact: some name is `name` itself.
  // *named: some name matches, filters aside.
  Found prefix_matches(const std::string& name, const std::vector<std::string>& filters,
                       bool* exact, bool* named) const;
  // prefix_matches for a query of one or two bytes without filters: the best `limit`
  // names of each group of short_words it starts, and names that are the query
  // itself. Later words of names are left out: among so many names that start with
  // so little, they would not rank.
  Found short_matches(const std::string& name, size_t limit, bool* named) const;
  // Whole names within a typo or two of `name`, nearest first, then the largest.
  Found near_matches(const std::string& name, const std::vector<std::string>& filters) const;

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
Gazetteer::~Gazetteer() = default;

std::unique_ptr<Gazetteer> Gazetteer::load(const std::string& path, std::string* error) {
  std::unique_ptr<Gazetteer> gazetteer;
  {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
      *error = path + ": cannot be read";
      return nullptr;
    }
    // Read straight into one buffer of the file's size: the index is megabytes.
    std::string text(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
    in.seekg(0);
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
      *error = path + ": cannot be read";
      return nullptr;
    }
    gazetteer = parse(text, error);
  }
  if (!gazetteer) *error = path + ": " + *error;
  // The file's text and the building's temporary tables are freed by now; without
  // this, megabytes of them would stay resident beside the index.
  platform::release_free_heap();
  return gazetteer;
}

std::unique_ptr<Gazetteer> Gazetteer::parse(std::string_view text, std::string* error) {
  std::unique_ptr<Gazetteer> g(new Gazetteer());
  Data& d = *g->data_;
  for (int c = 0; c < 128; ++c) d.ascii_fold[c] = std::string(1, static_cast<char>(c));
  std::unordered_map<std::string, uint16_t> country_index;
  std::unordered_map<std::string, uint16_t> admin_index;  // "FR.11"
  std::vector<std::string_view> alternates;  // each place's other names, in the text

  size_t line_no = 0;
  const auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line_no) + ": " + what;
    return nullptr;
  };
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
      else
        d.folds.push_back(
            {pack(encode(cp)), d.add_fold_text(f[2]), static_cast<uint32_t>(f[2].size())});
    } else if (f[0] == "country" && f.size() == 3) {
      if (d.countries.size() >= NO_ADMIN) return fail("too many countries");
      country_index[std::string(f[1])] = static_cast<uint16_t>(d.countries.size());
      d.countries.push_back({std::string(f[1]), std::string(f[2]), ""});
    } else if (f[0] == "admin" && f.size() == 3) {
      const size_t dot = f[1].find('.');
      if (dot == std::string_view::npos) return fail("admin code without its country");
      if (d.admins.size() >= NO_ADMIN) return fail("too many regions");
      admin_index[std::string(f[1])] = static_cast<uint16_t>(d.admins.size());
      d.admins.push_back({std::string(f[1].substr(dot + 1)), std::string(f[2]), ""});
    } else if (f[0] == "place" && (f.size() == 7 || f.size() == 8)) {
      Record r{};
      const auto country = country_index.find(std::string(f[2]));
      if (country == country_index.end()) return fail("unknown country " + std::string(f[2]));
      r.country = country->second;
      const auto admin = admin_index.find(std::string(f[2]) + "." + std::string(f[3]));
      r.admin = admin == admin_index.end() ? NO_ADMIN : admin->second;
      if (!parse_e5(f[4], 90, &r.lat_e5) || !parse_e5(f[5], 180, &r.lng_e5))
        return fail("bad coordinates");
      if (!parse_int(f[6], &r.population)) return fail("bad population");
      r.size_rank = BONUS_ROOM + static_cast<uint32_t>(std::lround(
                                     (10.0 - std::log10(r.population + 1.0)) * SCALE));
      if (f[1].empty() || f[1].size() > 0xFFFF) return fail("bad name");
      r.name_off = d.add_text(f[1]);
      r.name_len = static_cast<uint16_t>(f[1].size());
      if (d.places.size() >= MAX_PLACES) return fail("too many places");
      d.places.push_back(r);
      alternates.push_back(f.size() == 8 ? f[7] : std::string_view());
    } else {
      return fail("unknown record");
    }
  }
  if (line_no == 0) return fail("empty");
  // Most populous first, so that equal ranks keep that order.
  std::vector<uint32_t> order(d.places.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&d](uint32_t a, uint32_t b) {
    return d.places[a].population > d.places[b].population;
  });
  {
    std::vector<Record> sorted;
    std::vector<std::string_view> sorted_alternates;
    sorted.reserve(order.size());
    sorted_alternates.reserve(order.size());
    for (uint32_t i : order) {
      sorted.push_back(d.places[i]);
      sorted_alternates.push_back(alternates[i]);
    }
    d.places = std::move(sorted);
    alternates = std::move(sorted_alternates);
  }

  // Sorted for look-ups; where the table names a character twice, the later line counts.
  std::stable_sort(d.folds.begin(), d.folds.end(),
                   [](const Data::Fold& a, const Data::Fold& b) { return a.seq < b.seq; });
  {
    std::vector<Data::Fold> once;
    once.reserve(d.folds.size());
    for (const Data::Fold& f : d.folds) {
      if (!once.empty() && once.back().seq == f.seq) once.back() = f;
      else once.push_back(f);
    }
    d.folds = std::move(once);
  }
  // Folded keys once the whole fold table is known.
  for (auto* regions : {&d.countries, &d.admins}) {
    for (Region& region : *regions) {
      region.key = d.fold_text(region.name);
      d.region_words.insert(region.key);
      const std::string code = nimbret::ascii_lower(region.code);
      if (is_letters(code)) d.region_words.insert(code);
    }
  }
  const auto add_words = [&d](uint32_t place, std::string_view key, uint32_t off, bool alternate) {
    const auto len = static_cast<uint16_t>(std::min<size_t>(key.size(), 0xFFFF));
    for (size_t at = 0; at < len; ++at) {
      if (at == 0 || key[at - 1] == ' ')
        d.words.push_back({static_cast<uint32_t>(off + at), place,
                           static_cast<uint32_t>(std::min<size_t>(len - at, MAX_WORD)), at == 0,
                           alternate});
    }
  };
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < d.places.size(); ++i) {
    Record& r = d.places[i];
    const std::string key = d.fold_text(d.text(r.name_off, r.name_len));
    r.key_off = d.add_text(key);
    r.key_len = static_cast<uint16_t>(std::min<size_t>(key.size(), 0xFFFF));
    add_words(i, key, r.key_off, false);
    // Other names (other languages and scripts, former names) are searched like the
    // name but only their folded text is kept: the place shows its own name.
    keys.assign(1, key);
    for (const std::string_view alternate : split(alternates[i], ALT_SEPARATOR)) {
      std::string other = d.fold_text(alternate);
      if (other.empty() || std::find(keys.begin(), keys.end(), other) != keys.end()) continue;
      add_words(i, other, d.add_text(other), true);
      keys.push_back(std::move(other));
    }
  }
  d.arena.shrink_to_fit();
  d.words.shrink_to_fit();
  std::sort(d.words.begin(), d.words.end(), [&d](const WordStart& a, const WordStart& b) {
    const auto wa = d.word(a), wb = d.word(b);
    return wa != wb ? wa < wb : a.place < b.place;
  });
  for (uint32_t i = 0; i < d.words.size(); ++i)
    if (d.words[i].name_start) d.name_words.push_back(i);
  d.name_words.shrink_to_fit();
  d.short_words = d.name_words;
  std::sort(d.short_words.begin(), d.short_words.end(), [&d](uint32_t a, uint32_t b) {
    const auto la = d.lead(a), lb = d.lead(b);
    return la != lb ? la < lb : d.lead_rank(a) < d.lead_rank(b);
  });
  // Only the best of each group are ever taken.
  size_t kept = 0;
  for (size_t i = 0, run = 0; i < d.short_words.size(); ++i) {
    run = i > 0 && d.lead(d.short_words[i]) == d.lead(d.short_words[i - 1]) ? run + 1 : 0;
    if (run < SHORT_GROUP_BEST) d.short_words[kept++] = d.short_words[i];
  }
  d.short_words.resize(kept);
  d.short_words.shrink_to_fit();
  return g;
}

size_t Gazetteer::size() const { return data_->places.size(); }

std::vector<Place> Gazetteer::within(double south, double west, double north, double east,
                                     size_t limit) const {
  const Data& d = *data_;
  // In the index's own units: a place on the box's edge is inside it.
  const auto e5 = [](double v) { return static_cast<int64_t>(std::llround(v * 1e5)); };
  const int64_t s = e5(south), n = e5(north), w = e5(west), e = e5(east);
  std::vector<Place> out;
  // The places are kept most populous first: the first `limit` inside are the answer.
  for (const Record& r : d.places) {
    if (out.size() >= limit) break;
    if (r.lat_e5 < s || r.lat_e5 > n) continue;
    const bool inside = w <= e ? r.lng_e5 >= w && r.lng_e5 <= e : r.lng_e5 >= w || r.lng_e5 <= e;
    if (inside) out.push_back(d.place(r));
  }
  return out;
}

std::string Gazetteer::fold(std::string_view text) const {
  return valid_utf8(text) ? data_->fold_text(text) : std::string();
}

Found Gazetteer::Data::prefix_matches(const std::string& name,
                                      const std::vector<std::string>& filters, bool* exact,
                                      bool* named) const {
  const Data& d = *this;
  const auto first = std::lower_bound(
      d.words.begin(), d.words.end(), name,
      [&d](const WordStart& w, const std::string& q) { return d.word(w) < q; });
  Found found;
  for (auto it = first; it != d.words.end(); ++it) {
    const std::string_view word = d.word(*it);
    if (!word.starts_with(name)) break;
    *named = true;
    const Record& r = d.places[it->place];
    const bool whole = it->name_start && word.size() == name.size();
    const uint32_t bonus = !it->name_start                 ? 0
                           : it->alternate                 ? (whole ? NAME_PREFIX_BONUS : 0)
                           : whole                         ? EXACT_BONUS
                                                           : NAME_PREFIX_BONUS;
    bool keep = true;
    for (const auto& filter : filters) keep = keep && d.matches_filter(r, filter);
    if (!keep) continue;
    *exact = *exact || whole;
    const bool named_so = whole && (!it->alternate || r.population >= OTHER_NAME_EXACT_PEOPLE);
    const uint32_t tier = named_so ? 0 : INEXACT_TIER;
    found.push_back(static_cast<uint64_t>(tier + r.size_rank - bonus) << 32 | it->place);
  }
  return found;
}

Found Gazetteer::Data::short_matches(const std::string& name, size_t limit, bool* named) const {
  const Data& d = *this;
  Found found;
  auto it = std::lower_bound(d.short_words.begin(), d.short_words.end(), name,
                             [&d](uint32_t w, const std::string& q) { return d.lead(w) < q; });
  while (it != d.short_words.end() && d.lead(*it).starts_with(name)) {
    const std::string_view group = d.lead(*it);
    const auto end = std::upper_bound(it, d.short_words.end(), group,
                                      [&d](std::string_view g, uint32_t w) { return g < d.lead(w); });
    for (auto take = it; take != end && take != it + static_cast<std::ptrdiff_t>(limit); ++take) {
      const WordStart& w = d.words[*take];
      found.push_back(static_cast<uint64_t>(INEXACT_TIER + d.lead_rank(*take)) << 32 | w.place);
    }
    it = end;
  }
  // Names that are the query itself ("Å" for "a"), with their bonus.
  for (auto w = std::lower_bound(d.name_words.begin(), d.name_words.end(), name,
                                 [&d](uint32_t x, const std::string& q) { return d.word(d.words[x]) < q; });
       w != d.name_words.end() && d.word(d.words[*w]) == name; ++w) {
    const WordStart& word = d.words[*w];
    const Record& r = d.places[word.place];
    const uint32_t bonus = word.alternate ? NAME_PREFIX_BONUS : EXACT_BONUS;
    const bool named_so = !word.alternate || r.population >= OTHER_NAME_EXACT_PEOPLE;
    found.push_back(static_cast<uint64_t>((named_so ? 0 : INEXACT_TIER) + r.size_rank - bonus) << 32 |
                    word.place);
  }
  *named = !found.empty();
  return found;
}

// Only names that begin as the query does: with its first three letters, else its
// first two, else (a typo in the second letter) with its first and then its third and fourth where a wrong,
// missing, extra or swapped second letter would put them. A wrong first letter is
// not looked for: it is rare, and anchoring on it keeps this quick.
Found Gazetteer::Data::near_matches(const std::string& name,
                                    const std::vector<std::string>& filters) const {
  const Data& d = *this;
  Found found;
  if (name.size() < TYPO_MIN_LENGTH || name.size() > TYPO_MAX_LENGTH) return found;
  const size_t most = name.size() >= TWO_TYPOS_LENGTH ? 2 : 1;
  const auto range = [&d](std::string_view lead) {
    const auto first = std::lower_bound(d.name_words.begin(), d.name_words.end(), lead,
                                        [&d](uint32_t w, std::string_view q) { return d.word(d.words[w]) < q; });
    auto last = first;
    while (last != d.name_words.end() && d.word(d.words[*last]).starts_with(lead)) ++last;
    return std::make_pair(first, last);
  };
  const auto consider = [&](const WordStart& w) {
    const std::string_view word = d.word(w);
    if (word.size() + most < name.size() || word.size() > name.size() + most) return;
    const size_t edits = edits_within(word, name, most);
    if (edits > most) return;
    const Record& r = d.places[w.place];
    for (const auto& filter : filters)
      if (!d.matches_filter(r, filter)) return;
    found.push_back(static_cast<uint64_t>(edits * 4 * SCALE + r.size_rank) << 32 | w.place);
  };
  // First the names that share the first three letters (most typos are later on),
  // then those sharing two.
  const auto [three_first, three_last] = range(std::string_view(name).substr(0, 3));
  for (auto it = three_first; it != three_last; ++it) consider(d.words[*it]);
  if (!found.empty()) return found;
  const auto [two_first, two_last] = range(std::string_view(name).substr(0, 2));
  for (auto it = two_first; it != two_last; ++it) {
    const std::string_view word = d.word(d.words[*it]);
    if (word.size() >= 3 && word[2] == name[2]) continue;  // seen above
    consider(d.words[*it]);
  }
  if (!found.empty()) return found;
  const std::string_view after = std::string_view(name).substr(2, 2);
  const auto [first, last] = range(std::string_view(name).substr(0, 1));
  for (auto it = first; it != last; ++it) {
    const std::string_view word = d.word(d.words[*it]);
    if (word.size() < 2 || word[1] == name[1]) continue;  // seen above
    const auto pair_at = [word](size_t at) { return at < word.size() ? word.substr(at, 2) : std::string_view(); };
    if (pair_at(2) == after || pair_at(1) == after || pair_at(3) == after) consider(d.words[*it]);
  }
  return found;
}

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

  bool exact = false, named = false;
  const bool short_query = name.size() <= 2 && filters.empty() && limit <= SHORT_GROUP_BEST;
  Found found = short_query ? d.short_matches(name, limit, &named)
                            : d.prefix_matches(name, filters, &exact, &named);
  std::vector<uint32_t> chosen;
  std::string head, region;  // the query split as a name and a region after a blank
  // "Portland Oregon", "Cambridge MA": a region or country after a blank, when no
  // place has the whole text as its name. Those places come first.
  if (!exact && parts.size() == 1) {
    for (size_t tail_words = 1; tail_words <= 2 && chosen.empty(); ++tail_words) {
      size_t cut = name.size();
      for (size_t n = 0; n < tail_words && cut != std::string::npos; ++n)
        cut = cut == 0 ? std::string::npos : name.rfind(' ', cut - 1);
      if (cut == std::string::npos || cut == 0) break;
      if (!d.region_words.count(name.substr(cut + 1))) continue;
      head = name.substr(0, cut);
      region = name.substr(cut + 1);
      bool exact_head = false, named_head = false;
      Found narrowed = d.prefix_matches(head, {region}, &exact_head, &named_head);
      named = named || named_head;
      chosen = best(narrowed, limit);
    }
  }
  for (uint32_t place : best(found, limit)) {
    if (chosen.size() >= limit) break;
    if (std::find(chosen.begin(), chosen.end(), place) == chosen.end()) chosen.push_back(place);
  }
  // A guess only for a name nothing matches: a name that matches outside the region
  // asked for is no typo.
  bool guessed = false;
  if (chosen.empty() && !named) {
    Found near = region.empty() ? Found() : d.near_matches(head, {region});
    if (near.empty()) near = d.near_matches(name, filters);
    chosen = best(near, limit);
    guessed = true;
  }
  std::vector<Place> out;
  out.reserve(chosen.size());
  for (uint32_t i : chosen) {
    out.push_back(d.place(d.places[i]));
    out.back().did_you_mean = guessed;
  }
  return out;
}

}  // namespace qorl::places
