// A nesting limit for JSON texts from outside (request bodies, peers, the device
// tool), checked before any parser or copy recurses into them: a body of a few
// hundred kilobytes of "[" would otherwise exhaust the stack of the thread that
// copies, prints or destroys it.
#pragma once

#include <cstddef>
#include <string_view>

namespace nimbret {

// Deep enough for every reply and body we exchange.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether no array or object in text nests deeper than max_depth. One pass with no
// recursion; brackets inside strings do not count. Says nothing about validity.
inline bool json_depth_within(std::string_view text, size_t max_depth = kMaxJsonDepth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace nimbret
