#include "app/http_json.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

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
  }
  return "a valid value";
}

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
  }
  return false;
}

void refuse(httplib::Response& res, const std::string& detail) {
  reply_json(res, json{{"detail", detail}}, 422);
}

using Handled = httplib::Server::HandlerResponse;

// A refusal made before the body was read: the unread body would otherwise be taken
// for the next request on this connection, so the client is told to close it.
Handled refuse_early(httplib::Response& res, int status, const std::string& detail) {
  reply_json(res, json{{"detail", detail}}, status);
  res.set_header("Connection", "close");
  return Handled::Handled;
}

bool only_one(const httplib::Request& req, const char* name) {
  return req.get_header_value_count(name) == 1;
}

// Content-Length as plain decimal digits; absent when malformed.
std::optional<size_t> content_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return status < 500 ? "Request refused" : "Server error";
  }
}

bool reads_only(const std::string& method) { return method == "GET" || method == "HEAD"; }

// Any web page in the user's browser can send requests to 127.0.0.1: only our own
// origin, under a name that cannot be rebound, gets through.
Handled check_request(const httplib::Request& req, httplib::Response& res,
                      const std::string& port) {
  const std::string host = req.get_header_value("Host");
  if (!only_one(req, "Host") || (host != "127.0.0.1:" + port && host != "localhost:" + port)) {
    return refuse_early(res, 403, "host not allowed");
  }
  if (!reads_only(req.method)) {
    if (req.has_header("Origin") &&
        (!only_one(req, "Origin") || req.get_header_value("Origin") != "http://" + host)) {
      return refuse_early(res, 403, "cross-origin request refused");
    }
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (!only_one(req, "Sec-Fetch-Site") || (site != "same-origin" && site != "none")) {
        return refuse_early(res, 403, "cross-site request refused");
      }
    }
  }
  // The library bounds neither chunked nor decompressed bodies.
  if (req.has_header("Transfer-Encoding")) {
    return refuse_early(res, 411, "chunked request bodies are not accepted; send Content-Length");
  }
  if (req.has_header("Content-Encoding")) {
    return refuse_early(res, 415, "encoded request bodies are not accepted");
  }
  if (req.has_header("Content-Length")) {
    const auto length = content_length(req);
    if (!length || !only_one(req, "Content-Length")) {
      return refuse_early(res, 400, "bad Content-Length");
    }
    // A body over MAX_BODY is read and dropped by the library (413), which keeps the
    // connection in step; refusing it here unread could reset the connection first.
  }
  return Handled::Unhandled;
}

}  // namespace

void guard_requests(httplib::Server& server, int port,
                    std::function<std::string(const std::string& path)> allowed) {
  server.set_payload_max_length(MAX_BODY);
  server.set_pre_routing_handler(
      [port = std::to_string(port)](const httplib::Request& req, httplib::Response& res) {
        return check_request(req, res, port);
      });
  // The library's own refusals (404, 400, 413 ...) come without a body: give them one.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [allowed = std::move(allowed)](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return Handled::Unhandled;
    if (res.status == 404 && allowed) {
      const std::string methods = allowed(req.path);
      if (!methods.empty()) {
        res.status = 405;
        res.set_header("Allow", methods);
      }
    }
    reply_json(res, json{{"detail", reason(res.status)}}, res.status);
    return Handled::Handled;
  }));
  // The text of an exception may hold paths or a peer's words: keep it in our log.
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown error";
        try {
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "qorl: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                     what.c_str());
        res = httplib::Response{};
        reply_json(res, json{{"detail", "Internal Server Error"}}, 500);
      });
}

void reply_json(httplib::Response& res, const json& obj, int status) {
  // `replace` keeps a stray invalid byte from throwing inside a handler.
  res.status = status;
  res.set_content(obj.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

std::optional<json> check_body(const httplib::Request& req, httplib::Response& res,
                               const std::vector<Field>& record) {
  // Not exceptions: a malformed body is an ordinary outcome here.
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) {
    refuse(res, "body is not valid JSON");
    return std::nullopt;
  }
  if (!body.is_object()) {
    refuse(res, "body must be a JSON object");
    return std::nullopt;
  }
  json checked = json::object();
  for (const Field& field : record) {
    auto found = body.find(field.name);
    if (found == body.end()) {
      if (field.required) {
        refuse(res, "field '" + field.name + "' is required");
        return std::nullopt;
      }
      checked[field.name] = nullptr;
      continue;
    }
    if (!matches(*found, field.kind)) {
      refuse(res, "field '" + field.name + "' must be " + kind_words(field.kind));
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
