// Place search figures: the time to read the index, the resident memory it adds,
// and the service time of GET /api/places (search and JSON text) over 1,000 queries
// drawn from the index's own names: prefixes of one to twelve characters, whole
// names, names with a region after a comma or after a blank, names with a letter
// dropped or two swapped (a "did you mean" search over every name), other names in
// other scripts, and queries that match nothing.
//
//   places_bench INDEX
#if defined(__APPLE__)
#include <mach/mach.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/places/places_api.h"

namespace {

// The process's resident memory now, in KiB; -1 when the system does not say.
long rss_kb() {
#if defined(__APPLE__)
  mach_task_basic_info_data_t info{};
  mach_msg_type_number_t count = MACH_TASK_BASIC_INFO_COUNT;
  if (task_info(mach_task_self(), MACH_TASK_BASIC_INFO, reinterpret_cast<task_info_t>(&info),
                &count) != KERN_SUCCESS)
    return -1;
  return static_cast<long>(info.resident_size / 1024);
#else
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
#endif
}

// Every 130th place name of the index file.
std::vector<std::string> sample_names(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> names;
  std::string line;
  for (size_t n = 0; std::getline(in, line);) {
    if (line.rfind("place\t", 0) != 0 || n++ % 130 != 0) continue;
    const size_t end = line.find('\t', 6);
    names.push_back(line.substr(6, end - 6));
  }
  return names;
}

std::string cut(const std::string& s, size_t bytes) {
  size_t n = std::min(bytes, s.size());
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return s.substr(0, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: places_bench INDEX\n");
    return 2;
  }
  using clock = std::chrono::steady_clock;
  const auto names = sample_names(argv[1]);
  const char* const extras[] = {"s",        "sa",       "san",         "a",      "new",
                                "saint",    "zzzz",     "qqqqq",       "東京",   "München",
                                "Москва",   "Bombay",   "sanfrancisco", "Amsterdm", "Barcelna",
                                "Portland Oregon", "Cambridge MA", "springfeld", "xyzzyplugh"};
  std::vector<std::string> queries;
  for (size_t i = 0; queries.size() < 1000; ++i) {
    const std::string& name = names[i % names.size()];
    switch (i % 8) {
      case 0: queries.push_back(name); break;
      case 1: queries.push_back(name + ", " + cut(name, 2)); break;
      case 2: queries.push_back(extras[i % std::size(extras)]); break;
      case 3: {  // a letter dropped from the middle, or two swapped
        std::string typo = name;
        const size_t at = typo.size() / 2;
        if (typo.size() >= 5 && static_cast<unsigned char>(typo[at]) < 0x80 &&
            static_cast<unsigned char>(typo[at - 1]) < 0x80) {
          if (i % 16 == 3) typo.erase(at, 1);
          else std::swap(typo[at], typo[at - 1]);
        }
        queries.push_back(typo);
        break;
      }
      case 4: queries.push_back(name + " " + cut(name, 2)); break;
      default: queries.push_back(cut(name, 1 + i % 12)); break;
    }
  }

  const long before = rss_kb();
  const auto t0 = clock::now();
  std::string error;
  const auto gazetteer = qorl::places::Gazetteer::load(argv[1], &error);
  const auto t1 = clock::now();
  if (!gazetteer) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const long after = rss_kb();

  // Each query's time is its best of five rounds (after one that warms the caches): on
  // a shared machine a single round mostly measures who else had the processor.
  constexpr int kRounds = 5;
  std::vector<double> micros(queries.size(), 1e18);
  size_t results = 0;
  for (int round = 0; round <= kRounds; ++round) {
    for (size_t i = 0; i < queries.size(); ++i) {
      const auto start = clock::now();
      const auto answer = qorl::answer_places(gazetteer.get(), "", queries[i], std::string("10"));
      const std::string text = answer.body.dump(-1, ' ', false);
      const double took = std::chrono::duration<double, std::micro>(clock::now() - start).count();
      if (round > 0) micros[i] = std::min(micros[i], took);
      if (round == 0) results += answer.body.size() + (text.empty() ? 1 : 0);
    }
  }
  std::vector<std::pair<double, std::string>> slowest;
  for (size_t i = 0; i < queries.size(); ++i) slowest.emplace_back(micros[i], queries[i]);
  std::sort(micros.begin(), micros.end());
  std::sort(slowest.rbegin(), slowest.rend());
  const auto at = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  std::printf("index: %zu places, read in %.0f ms, %.1f MB resident added (target < 30 MB)\n",
              gazetteer->size(), std::chrono::duration<double, std::milli>(t1 - t0).count(),
              (after - before) / 1024.0);
  std::printf("service time over %zu queries (%zu results), best of %d rounds each: p50 %.0f us,"
              " p99 %.0f us, max %.0f us (target p99 < 2000 us)\n",
              micros.size(), results, kRounds, at(0.5), at(0.99), micros.back());
  std::printf("slowest:");
  for (size_t i = 0; i < 5 && i < slowest.size(); ++i)
    std::printf(" \"%s\" %.0f us;", slowest[i].second.c_str(), slowest[i].first);
  std::printf("\n");
  return 0;
}
