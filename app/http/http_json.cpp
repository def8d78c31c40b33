/*
 * Turns JSON values into HTTP replies and screens request bodies before a handler uses them.
 * check_body goes from the whole to the parts: nesting depth, syntax, top-level object, then each
 * field through matches, with kind_words wording a mismatch. The first fault ends the check with a
 * 422 built by json_reply.
 */
#include "app/http/http_json.h"

#include <string_view>
#include <utility>

#include "engine/json_depth.h"

namespace qorl {
namespace {

const char* kind_words(Kind kind) {
  switch (kind) {
    case Kind::number:
      return "a number";
    case Kind::text:
      return "a string";
    case Kind::object_array:
      return "an array of objects";
    case Kind::text_array_or_null:
      return "an array of strings or null";
    case Kind::array:
      return "an array";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new Kind lacks a case.
  return "a valid value";
}

// The test is a pointer to a json member such as is_object. An empty array passes, so "messages":
// [] is a valid object_array.
bool all_of_type(const json& array, bool (json::*is)() const noexcept) {
  for (const auto& element : array) {
    if (!(element.*is)()) return false;
  }
  return true;
}

bool matches(const json& value, Kind kind) {
  switch (kind) {
    case Kind::number:
      return value.is_number();  // booleans are not numbers in nlohmann::json
    case Kind::text:
      return value.is_string();
    case Kind::object_array:
      return value.is_array() && all_of_type(value, &json::is_object);
    case Kind::text_array_or_null:
      return value.is_null() || (value.is_array() && all_of_type(value, &json::is_string));
    case Kind::array:
      return value.is_array();
  }
  return false;
}

}  // namespace

http::Reply json_reply(const json& obj, int status) {
  // `replace` keeps a stray invalid byte from throwing inside a handler.
  return {status, "application/json", obj.dump(-1, ' ', false, json::error_handler_t::replace), {}};
}

std::optional<json> check_body(const std::string& text, const std::vector<Field>& record,
                               http::Reply& refusal) {
  auto refuse = [&refusal](const std::string& detail) {
    refusal = json_reply(json{{"detail", detail}}, 422);
  };
  // Must precede the parse, so a body of 100000 opening brackets is refused before nested values
  // are built.
  if (!nimbret::json_depth_within(text)) {
    refuse("body nests deeper than " + std::to_string(nimbret::kMaxJsonDepth) + " levels");
    return std::nullopt;
  }
  // Not exceptions: a malformed body is an ordinary outcome here.
  json body = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    refuse("body is not valid JSON");
    return std::nullopt;
  }
  if (!body.is_object()) {
    refuse("body must be a JSON object");
    return std::nullopt;
  }
  // A new object, filled in record order, leaves unnamed keys behind.
  json checked = json::object();
  for (const Field& field : record) {
    auto found = body.find(field.name);
    if (found == body.end()) {
      if (field.required) {
        refuse("field '" + field.name + "' is required");
        return std::nullopt;
      }
      // Only absence is excused: an explicit null still has to match the field's kind.
      checked[field.name] = nullptr;
      continue;
    }
    if (!matches(*found, field.kind)) {
      refuse("field '" + field.name + "' must be " + kind_words(field.kind));
      return std::nullopt;
    }
    if (field.kind == Kind::number) {
      checked[field.name] = found->get<double>();  // 48 reads as 48.0
    } else {
      checked[field.name] = std::move(*found);
    }
  }
  return checked;
}

}  // namespace qorl
