/*
 * Turns the text of QORL_PORT into a port number: blanks are trimmed from both ends, one leading
 * plus is skipped, and the digits are added up with the range checked as they come. A refusal
 * throws with the text as given, before trimming.
 */
#include "app/launcher/port.h"

#include <stdexcept>
#include <string>

namespace qorl {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

int parse_port(const char* value) {
  if (!value) return DEFAULT_PORT;
  std::string text(value);
  size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  const std::string digits = text.substr(b, e - b);
  const auto fail = [&](const char* why) {
    throw std::invalid_argument("QORL_PORT must be " + std::string(why) + ", not '" + text + "'");
  };
  size_t i = 0;
  if (i < digits.size() && digits[i] == '+') ++i;
  if (i == digits.size()) fail("a whole decimal number");
  long n = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') fail("a whole decimal number");
    n = n * 10 + (digits[i] - '0');
    // Tested after each digit, so n never passes 655359 and a number of any length cannot overflow
    // it.
    if (n > 65535) fail("a port from 1 to 65535");
  }
  if (n < 1) fail("a port from 1 to 65535");
  return static_cast<int>(n);
}

}  // namespace qorl
