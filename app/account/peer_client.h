// Requests to the outside services the account gate and the assistant talk to, made
// with libcurl: the peer's certificate and name are checked, redirects are answers
// (never followed), one limit covers the whole request, and the proxy variables
// (https_proxy / HTTPS_PROXY, http_proxy, no_proxy / NO_PROXY) work as they do for
// curl, so that people behind a company proxy get through. A request its caller no
// longer wants stops within about a second.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qorl::peer {

enum class Failure {
  none,             // an HTTP reply came, whatever its status
  bad_address,      // the address cannot be used (not http or https, malformed)
  connect,          // no connection (name unknown, refused, unreachable; or the proxy's)
  connect_timeout,  // the limit passed before a connection was made
  send,             // the request could not be sent whole
  receive,          // the reply was cut off, not HTTP, too large, or late
  tls,              // the secure connection failed: certificate, name or handshake
  cancelled,        // the caller's cancel predicate said so
  other,
};

struct Reply {
  Failure failure = Failure::none;
  std::string error;  // libcurl's own words for the failure; "" when none
  int status = 0;
  std::string body;
};

struct Post {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
  std::string content_type = "application/json";
  long seconds = 30;                // for everything: proxy, connect, TLS, send, reply
  std::function<bool()> cancelled;  // asked several times a second while it runs
};

// libcurl is loaded and started by the first request (once, for the process): from
// libcurl 7.84 on that is safe from any thread, and a service that never reaches a
// peer never loads libcurl and the TLS library behind it. A program about to start
// threads calls this first: it starts libcurl now only when libcurl's own start-up
// is not safe from several threads.
void start_before_threads();

// Peers are trusted on the certificate authorities of the PEM file `ca_file` only,
// in place of the system's (tests trust their own authority); "" for the system's.
void trust_only(const std::string& ca_file);

// POSTs call.body to call.url. Replies larger than 16 MiB are a receive failure.
Reply send(const Post& call);

}  // namespace qorl::peer
