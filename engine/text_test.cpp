/*
 * Checks the text helpers mostly through tables of inputs and expected results, chosen around the
 * points where a rule changes. Most tests call a pure function and compare; one runs
 * decimal_from_chars beside the standard from_chars, and is built only where the library has it.
 * The locale test changes state of the whole process, so it sets the numeric locale to "C" again
 * before it checks its results.
 */
#include "engine/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <locale.h>

namespace nimbret {
namespace {

// The pairs 0.0001 and 0.00001, 1e15 and 1e16 sit on both sides of the switch to exponent form.
// The smallest and largest doubles test the three-digit exponents.
TEST(ShortestFloat, FollowsThePositionalAndExponentRules) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {13.0, "13.0"},
      {-33.8688, "-33.8688"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.0, "123456789012345.0"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {48.8584, "48.8584"},
      {-0.12, "-0.12"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_float(c.value), c.text) << c.text;
}

TEST(ShortestFloat, RoundTrips) {
  for (double v : {51.5, -0.12, 0.1, 2.0 / 3.0, 1e-7, 123.456e10, -9.87654321e-5}) {
    // Exact equality is meant: the text must identify the same double, not one close to it.
    EXPECT_EQ(std::stod(shortest_float(v)), v);
  }
}

TEST(Fixed5, WritesFiveDecimals) {
  EXPECT_EQ(fixed5(51.5), "51.50000");
  EXPECT_EQ(fixed5(-0.12), "-0.12000");
  EXPECT_EQ(fixed5(13), "13.00000");
  // Large values stay positional here, unlike in shortest_float, which turns to an exponent from
  // 1e16.
  EXPECT_EQ(fixed5(1e20), "100000000000000000000.00000");
}

TEST(Cuts, CountCodePointsNotBytes) {
  const std::string s = "a\u00e9\u2014\U0001F600b";  // 1 + 2 + 3 + 4 + 1 bytes
  EXPECT_EQ(char_count(s), 5u);
  EXPECT_EQ(first_chars(s, 3), "a\u00e9\u2014");
  // Two characters but five bytes, so a cut that counted bytes would split the emoji.
  EXPECT_EQ(last_chars(s, 2), "\U0001F600b");
  // Asking for more characters than there are returns the whole text.
  EXPECT_EQ(first_chars(s, 99), s);
  EXPECT_EQ(last_chars(s, 99), s);
  EXPECT_EQ(first_chars(s, 0), "");
  // Covers the early return in last_chars, without which the whole text would come back.
  EXPECT_EQ(last_chars(s, 0), "");
}

TEST(Utf8, InvalidBytesAreReplacedOrDropped) {
  EXPECT_EQ(utf8_repair("ok\xff!"), "ok\uFFFD!");
  EXPECT_EQ(utf8_repair("\xC3"), "\uFFFD");              // cut sequence
  // ED allows a second byte up to 9F only, so A0 fails; A0 and 80 then fail as lead bytes, one
  // replacement each.
  EXPECT_EQ(utf8_repair("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(utf8_repair("\xC0\xAF"), "\uFFFD\uFFFD");    // overlong
  EXPECT_EQ(utf8_repair("\u00e9\U0001F600"), "\u00e9\U0001F600");
  // The literal is split because b is a hexadecimal digit and would otherwise join the \xff
  // escape.
  EXPECT_EQ(utf8_drop_invalid("a\xff" "b\xC3"), "ab");
}

// The values lie on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
TEST(Utf8, DecodesAndEncodesEveryLength) {
  const struct {
    const char* text;
    char32_t cp;
  } cases[] = {
      {"\x00", 0},       {"A", 'A'},             {"\x7F", 0x7F},
      {"\u0080", 0x80},  {"\u00e9", 0xE9},       {"\u07FF", 0x7FF},
      {"\u0800", 0x800}, {"\u2014", 0x2014},     {"\uFFFD", 0xFFFD},
      {"\uFFFF", 0xFFFF}, {"\U00010000", 0x10000}, {"\U0010FFFF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    // A NUL ends a C string, so the text for code point 0 has to be built by length.
    const std::string text = c.cp == 0 ? std::string(1, '\0') : std::string(c.text);
    size_t i = 0;
    EXPECT_EQ(next_code_point(text, i), c.cp) << std::hex << static_cast<uint32_t>(c.cp);
    // The index must land just past the sequence, or a loop over longer text would lose its place.
    EXPECT_EQ(i, text.size()) << std::hex << static_cast<uint32_t>(c.cp);
    std::string encoded;
    append_utf8(encoded, c.cp);
    EXPECT_EQ(encoded, text) << std::hex << static_cast<uint32_t>(c.cp);
  }
  EXPECT_EQ(code_points("a\u00e9\u2014\U0001F600"), std::u32string(U"a\u00e9\u2014\U0001F600"));
  EXPECT_EQ(code_points(""), std::u32string());
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  x y \n\t"), "x y");
  // Spaces of two and three bytes, so trimming from the end has to step back over whole
  // characters.
  EXPECT_EQ(trim("\u00a0\u2003x\u3000"), "x");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(trim("\u00e9"), "\u00e9");
}

// Bytes that are not UTF-8, sequences cut short by the end above all, give some text
// and never throw (a cut sequence can read as a space, as "\xE2\x05" reads as U+0085).
TEST(Trim, IsTotalOnBrokenUtf8) {
  const char* cases[] = {"\xE2\x05", "\xE2", "x\xE2", "\xF0\x80", "\xE2\x80", " \xC2", "\x80 ",
                         "\xC2\x85\xE2"};
  for (const char* c : cases) {
    std::string out;
    EXPECT_NO_THROW(out = trim(c)) << c;
    // Trimming only cuts, so whatever broken bytes decode to, the result cannot be longer than the
    // input.
    EXPECT_LE(out.size(), std::strlen(c));
  }
  // The lone E2 decodes to 2, its payload bits, which is no space, so it stays.
  EXPECT_EQ(trim("x\xE2"), "x\xE2");
}

// The standard library's from_chars is the reference where it exists (libstdc++).
#if defined(__cpp_lib_to_chars)
TEST(DecimalFromChars, MatchesTheStandardFromChars) {
  // Besides plain numbers, these hold unfinished exponents, which end the number early, signs and
  // blanks that are refused, and values around the overflow and underflow limits.
  const char* cases[] = {
      "0",      "-0",      "48.8584", "-33.8688", ".5",       "5.",      "1.e5",    "00012",
      "1e-05",  "1E+16",   "1e",      "1e+",      "1e-x",     "12abc",   "1.2.3",   "--1",
      "+1",     " 1",      "",        "-",        ".",        "-.e5",    "e5",      "0x10",
      "inf",    "-inf",    "INFINITY", "infx",    "nan",      "-nan",    "nan(12)", "nan(",
      "in",     "5e-324",  "1e-310",  "1e-400",   "1e400",    "-1e400",  "0e99999",
      "1.7976931348623157e308", "1.7976931348623159e308", "0.30000000000000004",
      "2.2250738585072011e-308", "123456789012345678901234567890",
  };
  for (const char* c : cases) {
    const size_t n = std::strlen(c);
    // Both start at the same value, so when a conversion fails the comparison below also shows
    // whether value was left alone.
    double ours = 7, theirs = 7;
    const auto a = decimal_from_chars(c, c + n, ours);
    const auto b = std::from_chars(c, c + n, theirs);
    EXPECT_EQ(a.ec, b.ec) << c;
    EXPECT_EQ(a.ptr - c, b.ptr - c) << c;
    // NaN never equals itself and its payload bits may differ, so only its kind and sign are
    // compared.
    if (std::isnan(theirs)) {
      EXPECT_TRUE(std::isnan(ours)) << c;
      EXPECT_EQ(std::signbit(ours), std::signbit(theirs)) << c;
    } else {
      // Compares bytes because == would treat -0.0 and 0.0 as equal.
      EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << c << ": " << ours << " " << theirs;
    }
  }
}
#endif

// A decimal comma in the process locale (as a window toolkit may set) changes nothing.
TEST(DecimalFromChars, IgnoresTheProcessLocale) {
  const char* comma = nullptr;
  // setlocale returns null for a locale that is not installed; the first one that works is kept.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"})
    if (setlocale(LC_NUMERIC, name) != nullptr) {
      comma = name;
      break;
    }
  if (comma == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  double v = 0;
  const char text[] = "48.85";
  // The end is given explicitly as five characters, leaving out the terminating NUL.
  const auto r = decimal_from_chars(text, text + 5, v);
  double parsed = 0;
  const bool ok = parse_decimal("-0.12", &parsed);
  // Restored before the checks, so that later tests do not run with a decimal comma.
  setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(r.ptr, text + 5);
  EXPECT_EQ(v, 48.85);
  EXPECT_TRUE(ok);
  EXPECT_EQ(parsed, -0.12);
}

// Too large and too small part ways here: "1e999" is refused, while "1e-400" is accepted as zero.
TEST(ParseDecimal, AcceptsDecimalNumbersOnly) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"48.85", true, 48.85}, {"-0.12", true, -0.12}, {"+3", true, 3},  {"1e-5", true, 1e-5},
      {" 13 ", true, 13},     {".5", true, 0.5},      {"5.", true, 5},   {"1e999", false, 0},
      {"", false, 0},         {"abc", false, 0},      {"0x1p3", false, 0}, {"inf", false, 0},
      {"nan", false, 0},      {"1,5", false, 0},      {"1e", false, 0},  {"--1", false, 0},
      {".", false, 0},        {"4 8", false, 0},      {"-1e400", false, 0}, {"1e-400", true, 0},
      {"-1e-400", true, -0.0},
  };
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(parse_decimal(c.text, &v), c.ok) << c.text;
    // The value is compared only for accepted text, as a refusal gives no number.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace nimbret
