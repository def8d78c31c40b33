/*
 * Checks parse_port on an absent value, on accepted spellings and on refused ones, where the
 * message must also quote the text as given.
 */
#include "app/launcher/port.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qorl {
namespace {

TEST(ParsePort, AbsentMeansDefault) { EXPECT_EQ(parse_port(nullptr), 8790); }

TEST(ParsePort, AcceptsWholeDecimalNumbersWithBlanksAround) {
  const std::pair<const char*, int> cases[] = {
      {"9000", 9000}, {" 9000 ", 9000}, {"\t1\n", 1}, {"65535", 65535}, {"+80", 80}, {"0080", 80},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(ParsePort, RefusesEverythingElseNamingTheValue) {
  // 0 and 65536 lie just outside the range; the row of nines is too large for a 64-bit integer, so
  // it must be refused before the sum overflows.
  const char* cases[] = {"", " ", "abc", "80.0", "8 0", "0x50", "-1", "0", "65536",
                         "99999999999999999999", "1e3", "+", "٣"};
  for (const char* text : cases) {
    try {
      parse_port(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + text + "'"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace qorl
