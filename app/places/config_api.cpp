/*
 * Chooses the geocoder address the page is given and wraps it in JSON. An absent setting gives the
 * default; an empty one, "off" or an address that fails the checks gives none.
 */
#include "app/places/config_api.h"

#include <string_view>

namespace qorl {
namespace {

// Characters that have no place in an address the page puts into a request and
// into its content policy.
bool plain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '<' && c != '>' &&
         c != '`' && c != ';' && c != ',';
}

}  // namespace

std::optional<std::string> geocoder_from(const char* qorl_geocoder) {
  if (qorl_geocoder == nullptr) return std::string(DEFAULT_GEOCODER);
  std::string_view url = qorl_geocoder;
  if (url.empty() || url == "off") return std::nullopt;
  for (const char c : url)
    if (!plain_char(c)) return std::nullopt;
  size_t scheme = 0;
  if (url.rfind("https://", 0) == 0) scheme = 8;
  else if (url.rfind("http://", 0) == 0) scheme = 7;
  else return std::nullopt;
  while (url.size() > scheme && url.back() == '/') url.remove_suffix(1);
  const std::string_view rest = url.substr(scheme);
  const std::string_view host = rest.substr(0, rest.find('/'));
  // Only the host is searched for '@', so one in the path is allowed; a query or fragment is
  // refused anywhere.
  if (host.empty() || host.find('@') != std::string_view::npos ||
      url.find_first_of("?#") != std::string_view::npos)
    return std::nullopt;
  return std::string(url);
}

nlohmann::ordered_json answer_config(const char* qorl_geocoder) {
  const auto geocoder = geocoder_from(qorl_geocoder);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // A default-made JSON value is null, so the key is present even without a geocoder.
  body["geocoder"] = geocoder ? nlohmann::ordered_json(*geocoder) : nlohmann::ordered_json();
  return body;
}

}  // namespace qorl
