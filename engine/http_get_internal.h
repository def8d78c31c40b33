// The reply reader of http_get, for the fuzz target that feeds it any bytes.
#pragma once

#include <optional>
#include <string>

#include "engine/http_get.h"

namespace nimbret {

// The reply in `raw` once it is whole (a complete head and all of its body; with
// neither Content-Length nor chunks, once `closed`); absent otherwise or when it is
// not an HTTP reply.
std::optional<HttpReply> parse_http_reply(const std::string& raw, bool closed);

}  // namespace nimbret
