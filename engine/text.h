// Text helpers that follow the system's rules: lengths and cuts count Unicode code
// points, output from children is repaired into valid UTF-8, and floating point
// numbers are written the way the device tool and the messages expect.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace nimbret {

// Valid UTF-8: every byte sequence that does not decode becomes U+FFFD.
std::string utf8_repair(std::string_view s);

// Valid UTF-8 with every byte sequence that does not decode left out.
std::string utf8_drop_invalid(std::string_view s);

// The code point at valid_utf8[i]; i moves past it. Valid UTF-8 only (repair first);
// a sequence cut short by the end is read as far as it goes, and i stops at the end.
char32_t next_code_point(std::string_view valid_utf8, size_t& i);

// All code points of valid UTF-8 text.
std::u32string code_points(std::string_view valid_utf8);

// Appends the UTF-8 form of one code point (at most U+10FFFF) to out.
void append_utf8(std::string& out, char32_t cp);

// The first / last n code points of valid UTF-8 text (all of it when shorter).
std::string first_chars(std::string_view s, size_t n);
std::string last_chars(std::string_view s, size_t n);

// Number of code points in valid UTF-8 text.
size_t char_count(std::string_view s);

// s without Unicode white space at both ends (the set Python's str.strip() uses).
// Total on any bytes: invalid UTF-8 is cut somewhere, never thrown on.
std::string trim(std::string_view s);

// ASCII letters lower-cased; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// The shortest text that reads back as the same double, in the positional form for
// decimal exponents -4..15 (13.0, -33.8688, 0.0001) and the exponent form otherwise
// (1e-05, 1.5e-05, 1e+16). "inf", "-inf" and "nan" for the non-finite values.
std::string shortest_float(double v);

// Fixed-point with exactly five digits after the point (51.50000, -0.12000).
std::string fixed5(double v);

// std::from_chars for a double, which libc++ before LLVM 20 does not have: the same
// grammar (an optional '-', decimal digits with an optional point and exponent,
// inf, infinity, nan; never hexadecimal or leading blanks), the same results and
// errors (result_out_of_range when the value overflows or underflows to zero, value
// then unchanged), and, like it, independent of the process locale.
std::from_chars_result decimal_from_chars(const char* first, const char* last, double& value);

// Reads a decimal number ("48.85", "-0.12", "1e-5"; blanks around it allowed):
// true and the value in *out on success. Hexadecimal, inf, nan and numbers too
// large for a double (1e400) are refused; ones too small read as zero.
bool parse_decimal(std::string_view s, double* out);

}  // namespace nimbret
