// The result of an engine operation: whether it worked, and a message for people.
#pragma once

#include <string>

namespace nimbret {

struct Outcome {
  bool ok = false;
  std::string message;
};

}  // namespace nimbret
