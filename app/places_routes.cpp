/*
 * Connects GET /api/places to answer_places. The requests share one LazyIndex, which loads the
 * file once and passes on either the gazetteer or the load error.
 */
#include "app/places_routes.h"

#include <memory>
#include <mutex>

#include "app/http_json.h"
#include "app/places_api.h"

namespace qorl {
namespace {

// The index of one server, read by whichever search comes first.
class LazyIndex {
 public:
  explicit LazyIndex(std::string path) : path_(std::move(path)) {}

  PlacesAnswer answer(const std::optional<std::string>& q, const std::optional<std::string>& limit) {
    // Searches that arrive during the load wait for it. A load that returns null counts as done
    // too, so later searches repeat its error without reading the file again.
    std::call_once(once_, [this] { gazetteer_ = places::Gazetteer::load(path_, &error_); });
    return answer_places(gazetteer_.get(), error_, q, limit);
  }

 private:
  const std::string path_;
  std::once_flag once_;
  std::unique_ptr<places::Gazetteer> gazetteer_;
  std::string error_;
};

std::optional<std::string> param(const httplib::Request& req, const char* name) {
  // An absent parameter stays distinct from an empty one, which answer_places refuses with another
  // message.
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

}  // namespace

void add_places_routes(httplib::Server& server, const std::string& index_path) {
  // The handler must be copyable and a once_flag is not, so its copies share the index and keep it
  // alive.
  auto index = std::make_shared<LazyIndex>(index_path);
  server.Get("/api/places", [index](const httplib::Request& req, httplib::Response& res) {
    const auto answer = index->answer(param(req, "q"), param(req, "limit"));
    reply_json(res, answer.body, answer.status);
  });
}

}  // namespace qorl
