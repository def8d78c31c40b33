// What every route of the service shares: the route record, JSON replies, and body
// records checked before a handler runs (422 with a "detail").
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/http/http_server.h"

namespace qorl {

using json = nlohmann::ordered_json;

// Where a route's handler runs: on the I/O thread (it never blocks), or on the pool
// of its kind of blocking work, so that minutes of engine work never hold up a
// status reading, and neither holds up a peer.
enum class Lane {
  io,      // quick and local: answered at once
  engine,  // ready, set, clear: may wait minutes for the tunnel
  device,  // status and device details: runs the device tool
  peer,    // the account service, the Messages API, the place index
  local,   // local work that grows with the data: a route's points, the settings file
};

// One route: its path, the methods it takes ("GET, HEAD" or "POST"), and its handler.
struct Route {
  std::string path;
  std::string methods;
  Lane lane;
  std::function<http::Reply(const http::Request&)> handler;
};

// obj as UTF-8 JSON ("application/json"), non-ASCII unescaped.
http::Reply json_reply(const json& obj, int status = 200);

// The kinds of field a body record has.
enum class Kind {
  number,               // a JSON number (integers accepted as floats)
  text,                 // a JSON string
  object_array,         // an array whose elements are objects
  text_array_or_null,   // an array of strings, or null
  array,                // a JSON array of anything (the handler checks its elements)
};

struct Field {
  std::string name;
  Kind kind;
  bool required = true;  // an optional field that is absent counts as null
};

// Checks a request body against a record. Returns an object holding exactly the
// record's fields in record order (numbers as floats, an absent optional field as
// null); or sets refusal to a 422 with {"detail": "..."} naming the field and the
// fault, and returns nothing. Keys the record does not name are ignored. A body
// nested deeper than 64 levels is refused before it is parsed.
std::optional<json> check_body(const std::string& body, const std::vector<Field>& record,
                               http::Reply& refusal);

}  // namespace qorl
