// Test helper: rewrites a session file as fast as it can until it is killed, so a
// test can kill writers mid-way and race them. Arguments: dir, token length, writer id.
#include <cstdlib>
#include <string>

#include "app/account/session_file.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  nlohmann::ordered_json record;
  record["email"] = std::string(argv[3]) + "@example.com";
  record["user_id"] = argv[3];
  record["access_token"] = std::string(std::strtoul(argv[2], nullptr, 10), 't');
  record["savedAt"] = 1718000000.5;
  // The text once: the time between writes then goes to writing, where kills should land.
  const std::string text = qorl::session_text(record);
  for (;;) qorl::write_session(argv[1], text);
}
