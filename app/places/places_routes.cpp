#include "app/places/places_routes.h"

#include <memory>
#include <mutex>

#include "app/http/http_json.h"
#include "app/places/places_api.h"

namespace qorl {
namespace {

// The index of one server, read by whichever search comes first.
class LazyIndex {
 public:
  explicit LazyIndex(std::string path) : path_(std::move(path)) {}

  PlacesAnswer answer(const std::optional<std::string>& q, const std::optional<std::string>& limit) {
    load();
    return answer_places(gazetteer_.get(), error_, q, limit);
  }

  PlacesAnswer within(const std::optional<std::string>& box, const std::optional<std::string>& limit) {
    load();
    return answer_places_within(gazetteer_.get(), error_, box, limit);
  }

 private:
  const std::string path_;
  std::once_flag once_;
  std::unique_ptr<places::Gazetteer> gazetteer_;
  std::string error_;

  void load() {
    std::call_once(once_, [this] { gazetteer_ = places::Gazetteer::load(path_, &error_); });
  }
};

}  // namespace

std::vector<Route> places_routes(const std::string& index_path) {
  auto index = std::make_shared<LazyIndex>(index_path);
  // The first search reads the whole index: not on the I/O thread.
  return {{"/api/places", "GET, HEAD", Lane::peer, [index](const http::Request& req) {
             const auto answer = index->answer(req.param("q"), req.param("limit"));
             return json_reply(answer.body, answer.status);
           }},
          // The map's names of places in view, when it has no tiles.
          {"/api/places/within", "GET, HEAD", Lane::peer, [index](const http::Request& req) {
             const auto answer = index->within(req.param("box"), req.param("limit"));
             return json_reply(answer.body, answer.status);
           }}};
}

}  // namespace qorl
