/*
 * Builds each message as one string and passes it to line(), which writes and flushes it.
 */
#include "engine/console.h"

#include <cstdio>
#include <string>

namespace nimbret {

void line(std::string_view text) {
  std::string s(text);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

namespace {
// RESET follows the mark directly, so only the mark is coloured and the message keeps the
// terminal's own colour.
void marked(std::string_view colour, std::string_view mark, std::string_view m) {
  std::string s;
  s.append(colour).append(mark).append(RESET).append(" ").append(m);
  line(s);
}
}  // namespace

void ok(std::string_view m) { marked(GREEN, "\u2713", m); }
void bad(std::string_view m) { marked(RED, "\u2717", m); }
void warn(std::string_view m) { marked(YELLOW, "!", m); }

void hint(std::string_view m) {
  std::string s = "  ";
  s.append(DIM).append(m).append(RESET);
  line(s);
}

}  // namespace nimbret
