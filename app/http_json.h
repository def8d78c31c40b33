// What every route of the service shares: JSON replies, body records checked
// before a handler runs (422 with a "detail"), and the guards every request passes.
#pragma once

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qorl {

using json = nlohmann::ordered_json;

// Answers with obj as UTF-8 JSON ("application/json"), non-ASCII unescaped.
void reply_json(httplib::Response& res, const json& obj, int status = 200);

// The kinds of field a body record has.
enum class Kind {
  number,               // a JSON number (integers accepted as floats)
  text,                 // a JSON string
  object_array,         // an array whose elements are objects
  text_array_or_null,   // an array of strings, or null
};

struct Field {
  std::string name;
  Kind kind;
  bool required = true;  // an optional field that is absent counts as null
};

// Checks the request body against a record. Returns an object holding exactly the
// record's fields in record order (numbers as floats, an absent optional field as
// null); or answers 422 with {"detail": "..."} naming the field and the fault, and
// returns nothing. Keys the record does not name are ignored.
std::optional<json> check_body(const httplib::Request& req, httplib::Response& res,
                               const std::vector<Field>& record);

// The largest request body accepted (413 beyond).
inline constexpr size_t MAX_BODY = 1 << 20;

// Installs the guards every request of a server on 127.0.0.1:port passes: Host
// allow-list, same-origin check of non-GET requests, body cap, no chunked or encoded
// bodies, JSON bodies for the library's own errors, a generic 500 for exceptions.
// `allowed(path)` names the methods a known path takes ("GET, HEAD"), "" for an
// unknown one: a known path asked with another method gets 405 instead of 404.
void guard_requests(httplib::Server& server, int port,
                    std::function<std::string(const std::string& path)> allowed = {});

}  // namespace qorl
