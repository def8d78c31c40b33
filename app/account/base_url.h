// The configured base address of an outside HTTP service ("https://host:port/prefix/"):
// its parts, and the URL of a path under it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorl {

struct BaseUrl {
  bool tls = false;  // https
  std::string host;  // name or address; an IPv6 address without its brackets
  int port = 0;
  std::string prefix;  // "" or "/path" without trailing slashes, put before request paths
};

// The parts of an http or https address; nothing for any other text.
inline std::optional<BaseUrl> split_base_url(std::string_view url) {
  BaseUrl out;
  if (url.substr(0, 8) == "https://") {
    out.tls = true;
    url.remove_prefix(8);
  } else if (url.substr(0, 7) == "http://") {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : url.substr(slash);
  // Credentials, queries and fragments have no place in a base address.
  if (authority.find_first_of("@?# ") != std::string_view::npos ||
      prefix.find_first_of("?# ") != std::string_view::npos)
    return std::nullopt;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return std::nullopt;
    port = authority.empty() ? "" : authority.substr(1);
  } else {
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = out.tls ? 443 : 80;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    out.port = std::stoi(std::string(port));
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  out.prefix = prefix;
  return out;
}

// The URL of path (starting with "/") under base.
inline std::string url_under(const BaseUrl& base, const std::string& path) {
  const bool v6 = base.host.find(':') != std::string::npos;
  return std::string(base.tls ? "https://" : "http://") + (v6 ? "[" + base.host + "]" : base.host) +
         ":" + std::to_string(base.port) + base.prefix + path;
}

}  // namespace qorl
