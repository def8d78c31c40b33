/*
 * Checks split_base_url and url_under as a pair: each accepted address is split, compared part by
 * part and joined again with a path, and the refused ones must give nothing.
 */
#include "app/account/base_url.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

TEST(SplitBaseUrl, TakesHttpAndHttpsAddressesApart) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    int port;
    const char* prefix;
    const char* url_of_path;  // url_under(base, "/p")
  };
  // The rebuilt URL always names its port, so an https address without one gains ":443". Trailing
  // slashes leave the prefix, and an IPv6 host loses its brackets when split and regains them when
  // joined.
  const Case cases[] = {
      {"http://127.0.0.1:3009", false, "127.0.0.1", 3009, "", "http://127.0.0.1:3009/p"},
      {"https://api.anthropic.com", true, "api.anthropic.com", 443, "",
       "https://api.anthropic.com:443/p"},
      {"http://example.org/", false, "example.org", 80, "", "http://example.org:80/p"},
      {"https://example.org:8443/base/v2//", true, "example.org", 8443, "/base/v2",
       "https://example.org:8443/base/v2/p"},
      {"http://[::1]:8080/x", false, "::1", 8080, "/x", "http://[::1]:8080/x/p"},
  };
  for (const auto& c : cases) {
    const auto base = split_base_url(c.url);
    ASSERT_TRUE(base) << c.url;
    EXPECT_EQ(base->tls, c.tls) << c.url;
    EXPECT_EQ(base->host, c.host) << c.url;
    EXPECT_EQ(base->port, c.port) << c.url;
    EXPECT_EQ(base->prefix, c.prefix) << c.url;
    EXPECT_EQ(url_under(*base, "/p"), c.url_of_path) << c.url;
  }
}

TEST(SplitBaseUrl, RefusesWhatIsNoUsableAddress) {
  // Each entry breaks one rule or more: 65536 is one above the highest port, ":80" has no host,
  // and "[::1" never closes its bracket.
  for (const char* url : {"", "127.0.0.1:3009", "ftp://host", "http://", "http://:80",
                          "http://user:pw@host", "http://host:0", "http://host:65536",
                          "http://host:8x", "http://host/?q=1", "http://[::1", "HTTP//host"}) {
    EXPECT_FALSE(split_base_url(url)) << url;
  }
}

}  // namespace
}  // namespace qorl
