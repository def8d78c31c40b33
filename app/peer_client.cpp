/*
 * Sends one HTTP or HTTPS POST through libcurl and reports the outcome in a Reply. Each send has
 * its own handle, header list and Sink and blocks until the transfer ends; meanwhile libcurl calls
 * take with pieces of the body and progress to ask whether to stop. The result code then becomes a
 * Failure. Status and body are filled in only when the transfer succeeded, and an HTTP error
 * status such as 404 counts as success here.
 */
#include "app/peer_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace qorl::peer {
namespace {

constexpr size_t kMaxReply = size_t{16} << 20;

struct Sink {
  std::string body;
  bool too_large = false;
};

// Called once for each piece of the body. The size is tested before appending, so the body never
// grows past kMaxReply; a reply of exactly 16 MiB still fits.
size_t take(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink.body.size() + n > kMaxReply) {
    sink.too_large = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink.body.append(data, n);
  return n;
}

// A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which failure_of
// reports as cancelled. An empty function means the call cannot be cancelled.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  return cancelled && cancelled() ? 1 : 0;
}

Failure failure_of(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_OK:
      return Failure::none;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Failure::bad_address;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Failure::connect;
    // One time limit covers the whole transfer, so the connect time tells the phases apart: 0
    // means no connection was made, while 42000 (42 ms) means the peer was reached and then took
    // too long.
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;  // microseconds until connected; 0 when it never was
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0 ? Failure::connect_timeout : Failure::receive;
    }
    case CURLE_SEND_ERROR:
      return Failure::send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::receive;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return Failure::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::cancelled;
    default:
      return Failure::other;
  }
}

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void start() {
  // A local static is initialised once even when several threads arrive together, so the global
  // set-up runs a single time.
  static const CURLcode ready = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)ready;
}

Reply send(const Post& call) {
  start();
  Reply reply;
  const std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) {
    reply.failure = Failure::other;
    reply.error = "libcurl could not start a request";
    return reply;
  }
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListFree> headers;
  const auto add = [&headers](const std::string& line) {
    // Appending returns the head of the list, so ownership is given up for the call and taken back
    // with the result.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add("Content-Type: " + call.content_type);
  for (const auto& [name, value] : call.headers) add(name + ": " + value);
  add("Expect:");  // the body goes at once, without waiting for a 100 Continue

  Sink sink;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // many threads: no SIGALRM for name look-ups
  // A redirect is not followed: its 3xx status goes back to the caller.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Tests trust their own certificate authority in place of the system's; the checks
  // themselves stay on.
  if (const char* ca = std::getenv("QORL_TEST_CA_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // The proxy is left unset, so libcurl takes it from the environment.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, call.seconds);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the body must stay unchanged until the transfer ends. The
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Progress calls are off by default; without this line cancelled would never be asked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call.cancelled);

  const CURLcode code = curl_easy_perform(c);
  reply.failure = failure_of(code, c);
  if (reply.failure != Failure::none) {
    // libcurl does not fill the buffer for every error; the code's general text stands in then.
    reply.error = *error != '\0' ? error : curl_easy_strerror(code);
    return reply;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace qorl::peer
