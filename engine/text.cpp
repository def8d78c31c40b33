/*
 * Cuts, counts, repairs and encodes UTF-8 text, and converts doubles to text and back. Bytes of
 * unknown origin go through repair, which keeps what sequence_length accepts and replaces or drops
 * the rest; the functions that decode, count and cut do no validation of their own and count on
 * that step. Reading a number happens in two layers: parse_decimal enforces a stricter grammar,
 * then decimal_from_chars fixes where the number ends and lets strtod_l compute it. The calls
 * share no state except one numeric locale object, made on first use.
 */
#include "engine/text.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__)
#include <xlocale.h>  // strtod_l
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nimbret {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not decode.
size_t sequence_length(std::string_view s, size_t i) {
  // Unsigned, because plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  // The range for the second byte only; the lead byte narrows it below, while later bytes may be
  // anything from 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of b(i + 1) and beyond, which have no bounds check.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return len;
}

std::string repair(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = sequence_length(s, i);
    if (len == 0) {
      out += replacement;
      // Only one byte is skipped, so the next one gets its own chance to start a sequence: ED A0
      // 80 gives three replacements, not one.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The default branch covers the run U+2000 to U+200A.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string utf8_repair(std::string_view s) { return repair(s, "\xEF\xBF\xBD"); }

std::string utf8_drop_invalid(std::string_view s) { return repair(s, ""); }

char32_t next_code_point(std::string_view s, size_t& i) {
  const unsigned char c = s[i];
  if (c < 0x80) return s[i++];
  // The length comes from the lead byte alone. Even a stray continuation byte counts as the start
  // of two, so i moves forward on any input and callers' loops end.
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For E2 80 94 that leaves 2, and the loop builds 0x2014.
  char32_t cp = c & (0x3F >> (len - 1));
  // Bounded by the text's end, so a truncated sequence cannot read past it.
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  // Nor can it move i past the end, where callers would cut the text.
  i = std::min(i + len, s.size());
  return cp;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += next_code_point(s, i);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

// Stops at the lead byte of character n + 1 rather than after the nth lead byte, so the
// continuation bytes of the nth character are kept.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i]) && seen++ == n) break;
  }
  return std::string(s.substr(0, i));
}

std::string last_chars(std::string_view s, size_t n) {
  // The loop raises seen before comparing, so it would never match 0 and the whole text would come
  // back.
  if (n == 0) return {};
  size_t i = s.size();
  for (size_t seen = 0; i > 0;) {
    --i;
    if (!is_continuation(s[i]) && ++seen == n) break;
  }
  return std::string(s.substr(i));
}

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    // next is a probe: begin takes its value only once the code point proves to be a space.
    size_t next = begin;
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Walks back to the lead byte of the last character, but never before begin, so broken text
    // made of continuation bytes cannot run off the front.
    size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    size_t probe = start;
    if (!is_unicode_space(next_code_point(s, probe))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Takes the shortest digits from to_chars in scientific form, splits them into sign, digits and
// exponent, then places the point itself. For -33.8688 these are "-", "338688" and 1, so two
// digits go before the point.
std::string shortest_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "-3.38688e+01".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string sign, digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] == '-') sign = "-";
    else if (sci[i] != '.') digits += sci[i];
  }
  if (exponent < -4 || exponent > 15) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  std::string out;
  if (exponent < 0) {
    // 0.0001 has exponent -4, which gives three zeros after the point and then the digit 1.
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      // Fills up to the units place: 1e15 has the one digit "1" and int_len 16, so 15 zeros
      // follow. Zero itself also comes here and gives "0.0".
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return sign + out;
}

std::string fixed5(double v) {
  // Ample room: the largest double has 309 digits before the point.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether [p, last) starts with word, ignoring ASCII case.
bool starts_with_word(const char* p, const char* last, std::string_view word) {
  // Checked first so that p[k] stays inside the range. word must be in lower case, since only the
  // text's letters are folded.
  if (static_cast<size_t>(last - p) < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if ((p[k] | 0x20) != word[k]) return false;
  return true;
}

// The "C" locale's number rules, whatever locale a window toolkit has switched the
// process to (a decimal comma would otherwise stop strtod at the point).
locale_t c_numeric() {
  static const locale_t loc = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

// On a range error the returned pointer is still past the number, but value is left as it was.
std::from_chars_result decimal_from_chars(const char* first, const char* last, double& value) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  if (starts_with_word(p, last, "inf")) {
    // Anything short of the full "infinity" counts as "inf" alone: "infx" ends at the x.
    p += starts_with_word(p, last, "infinity") ? 8 : 3;
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return {p, std::errc()};
  }
  if (starts_with_word(p, last, "nan")) {
    p += 3;
    // An optional "(chars)" belongs to the NaN only when it is closed.
    if (p != last && *p == '(') {
      const char* q = p + 1;
      while (q != last && (is_digit(*q) || ((*q | 0x20) >= 'a' && (*q | 0x20) <= 'z') || *q == '_')) ++q;
      if (q != last && *q == ')') p = q + 1;
    }
    value = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    return {p, std::errc()};
  }
  // Remembers a digit other than 0 in the mantissa, to tell a true zero ("0e99999") from a number
  // that underflowed to zero ("1e-400").
  bool nonzero = false;
  size_t digits = 0;
  for (; p != last && is_digit(*p); ++p, ++digits) nonzero |= *p != '0';
  if (p != last && *p == '.')
    for (++p; p != last && is_digit(*p); ++p, ++digits) nonzero |= *p != '0';
  if (digits == 0) return {first, std::errc::invalid_argument};
  if (p != last && (*p == 'e' || *p == 'E')) {
    // q looks ahead and p follows only when a digit is found, so "1e+" reads as 1 and ends before
    // the e.
    const char* q = p + 1;
    if (q != last && (*q == '+' || *q == '-')) ++q;
    if (q != last && is_digit(*q)) {
      while (q != last && is_digit(*q)) ++q;
      p = q;
    }
  }
  // strtod_l wants a terminated string; the grammar above has fixed its extent.
  const std::string text(first, p);
  const double v = ::strtod_l(text.c_str(), nullptr, c_numeric());
  if (std::isinf(v) || (v == 0 && nonzero)) return {p, std::errc::result_out_of_range};
  value = v;
  return {p, std::errc()};
}

// *out is written only on success.
bool parse_decimal(std::string_view s, double* out) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // Only signs, digits, one point and an exponent: from_chars alone would also
  // accept "inf" and "nan", and strtod hexadecimal.
  size_t i = 0, digits = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The sign is kept out of the conversion, since decimal_from_chars takes no '+', and is put back
  // at the end; so "-1e-400" becomes -0.0.
  const size_t body = i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  if (i < s.size() && s[i] == '.')
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp_digits;
    // Stricter than decimal_from_chars, which would read "1e" as 1 and stop.
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  double v = 0;
  const auto res = decimal_from_chars(s.data() + body, s.data() + s.size(), v);
  if (res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) return false;
  // v is still 0 after a range error, which does not say which way the number went, so it is
  // converted again: 1e400 gives infinity, 1e-400 gives 0.
  if (res.ec == std::errc::result_out_of_range) {
    // Too large to hold is refused as "inf" is; too small is zero, as in float("1e-999").
    v = ::strtod_l(std::string(s.substr(body)).c_str(), nullptr, c_numeric());
    if (std::isinf(v)) return false;
  }
  *out = (body == 1 && s[0] == '-') ? -v : v;
  return true;
}

}  // namespace nimbret
