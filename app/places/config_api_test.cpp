#include "app/places/config_api.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

TEST(ConfigApi, GeocoderAddressFromTheEnvironment) {
  const char* unset = nullptr;
  const struct {
    const char* value;
    const char* want;  // nullptr: no online search
  } cases[] = {
      {unset, "https://nominatim.openstreetmap.org"},
      {"", nullptr},
      {"off", nullptr},
      {"http://127.0.0.1:8088", "http://127.0.0.1:8088"},
      {"https://geo.example.org/nominatim/", "https://geo.example.org/nominatim"},
      {"http://[::1]:9000//", "http://[::1]:9000"},
      {"https://", nullptr},
      {"https:///search", nullptr},
      {"ftp://geo.example.org", nullptr},
      {"geo.example.org", nullptr},
      {"https://user:secret@geo.example.org", nullptr},
      {"https://geo.example.org/?key=1", nullptr},
      {"https://geo.example.org/#top", nullptr},
      {"https://geo.example.org/a b", nullptr},
      {" https://geo.example.org", nullptr},
      {"https://geo.example.org\"; connect-src *", nullptr},
      {"https://geo.example.org\n", nullptr},
      {"https://géo.example.org", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = geocoder_from(c.value);
    const std::string label = c.value ? c.value : "(unset)";
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << label << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << label;
      EXPECT_EQ(*got, c.want) << label;
    }
  }
}

TEST(ConfigApi, AnswerNamesTheGeocoderOrNull) {
  EXPECT_EQ(answer_config("http://127.0.0.1:8088/").dump(), R"({"geocoder":"http://127.0.0.1:8088"})");
  EXPECT_EQ(answer_config("off").dump(), R"({"geocoder":null})");
  EXPECT_EQ(answer_config(nullptr).dump(), R"({"geocoder":"https://nominatim.openstreetmap.org"})");
}

}  // namespace
}  // namespace qorl
