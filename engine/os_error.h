// Texts for OS error numbers that any thread may build (strerror may share one buffer
// between threads; strerror_r does not).
#pragma once

#include <string.h>

#include <string>
#include <string_view>

namespace nimbret {

namespace os_error_detail {
// strerror_r comes in a GNU and an XSI flavour; both end up as a text here.
[[maybe_unused]] inline const char* text_of(int result, const char* buf) {
  return result == 0 ? buf : "unknown error";
}
[[maybe_unused]] inline const char* text_of(const char* result, const char*) { return result; }
}  // namespace os_error_detail

// The system's text for `err`, e.g. "No such file or directory".
inline std::string error_text(int err) {
  char buf[256] = "";
  return os_error_detail::text_of(strerror_r(err, buf, sizeof buf), buf);
}

// "call: text", the form every failed OS call is reported in.
inline std::string os_error(std::string_view call, int err) {
  return std::string(call) + ": " + error_text(err);
}

}  // namespace nimbret
