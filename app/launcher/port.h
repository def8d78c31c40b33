// The port the launcher and its servers use, from the environment.
#pragma once

namespace qorl {

inline constexpr int DEFAULT_PORT = 8790;

// QORL_PORT's value (null when the variable is absent) as a port: DEFAULT_PORT when
// absent; blanks around the number are allowed. Throws std::invalid_argument with a
// message naming the value unless it is a whole decimal number from 1 to 65535.
int parse_port(const char* value);

}  // namespace qorl
