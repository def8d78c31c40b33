// GET /api/places: its q and limit parameters (any bytes, after the percent decoding
// the server does) against a small index in the index file's format. Bytes up to the
// first NUL are q, the rest (when there is a NUL) is limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "app/places/places_api.h"

namespace {

const qorl::places::Gazetteer& index() {
  static const std::unique_ptr<qorl::places::Gazetteer> gazetteer = [] {
    std::string text = "qorl-places\t1\n";
    for (char c = 'A'; c <= 'Z'; ++c) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%x", c);
      text += "fold\t" + std::string(hex) + "\t" + static_cast<char>(c - 'A' + 'a') + "\n";
    }
    text +=
        "fold\tc9\te\n"
        "fold\te9\te\n"
        "fold\tdf\tss\n"
        "fold\t301\t\n"
        "country\tFR\tFrance\n"
        "country\tUS\tUnited States\n"
        "admin\tFR.11\t\xC3\x8Ele-de-France\n"
        "admin\tUS.IL\tIllinois\n"
        "place\tParis\tFR\t11\t48.85341\t2.3488\t2138551\n"
        "place\tSaint-\xC3\x89tienne\tFR\t84\t45.43389\t4.39\t171483\n"
        "place\tSpringfield\tUS\tIL\t39.80172\t-89.64371\t116565\n"
        "place\tParis\tUS\tTX\t33.66094\t-95.55551\t24782\n"
        "place\tSan Tan Valley\tUS\tIL\t2\t2\t90000\n";
    std::string error;
    auto parsed = qorl::places::Gazetteer::parse(text, &error);
    if (!parsed) __builtin_trap();
    return parsed;
  }();
  return *gazetteer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string q = input.substr(0, nul);
  const std::optional<std::string> limit =
      nul == std::string::npos ? std::nullopt : std::optional(input.substr(nul + 1));
  const qorl::PlacesAnswer answer = qorl::answer_places(&index(), "", q, limit);
  if (answer.status != 200 && answer.status != 422) __builtin_trap();
  (void)answer.body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
