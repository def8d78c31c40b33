// Requests to the outside services through libcurl. The library is loaded on the
// first request rather than linked: it brings some thirty libraries (TLS, Kerberos,
// LDAP, SSH, ...) whose loading would cost every start of the service, and the desktop
// program's, time and memory, while a session that never signs in never needs them.
#include "app/account/peer_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "engine/shared_library.h"

namespace qorl::peer {
namespace {

std::mutex authorities_mutex;
std::string authorities_file;  // guarded by authorities_mutex

std::string authorities() {
  std::lock_guard<std::mutex> lock(authorities_mutex);
  return authorities_file;
}

using nimbret::bind_function;
using nimbret::open_library;

// The library's functions that we use, looked up once.
struct Library {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  CURLcode started = CURLE_FAILED_INIT;  // what curl_global_init said
};

// Loads libcurl: first the file the build linked against, then the names the
// system's loader finds by itself (the runtime package's soname; macOS's own).
// Nothing (null functions) when it cannot be loaded whole.
Library load() {
  Library lib;
  void* handle = open_library({QORL_CURL_LIBRARY, "libcurl.so.4", "libcurl.4.dylib"});
  if (!handle) return lib;
  const bool ok = bind_function(handle, "curl_global_init", lib.global_init) &&
                  bind_function(handle, "curl_easy_init", lib.easy_init) &&
                  bind_function(handle, "curl_easy_setopt", lib.setopt) &&
                  bind_function(handle, "curl_easy_perform", lib.perform) &&
                  bind_function(handle, "curl_easy_getinfo", lib.getinfo) &&
                  bind_function(handle, "curl_easy_strerror", lib.strerror) &&
                  bind_function(handle, "curl_easy_cleanup", lib.cleanup) &&
                  bind_function(handle, "curl_slist_append", lib.slist_append) &&
                  bind_function(handle, "curl_slist_free_all", lib.slist_free_all);
  if (!ok) return Library{};  // kept loaded, unused
  lib.started = lib.global_init(CURL_GLOBAL_DEFAULT);
  return lib;
}

const Library& library() {
  static const Library lib = load();  // loaded once, for the life of the process
  return lib;
}

// Whether libcurl is loaded and started.
bool usable(const Library& lib) { return lib.easy_init != nullptr && lib.started == CURLE_OK; }

constexpr size_t kMaxReply = size_t{16} << 20;

struct Sink {
  std::string body;
  bool too_large = false;
};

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

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  return cancelled && cancelled() ? 1 : 0;
}

Failure failure_of(const Library& lib, CURLcode code, CURL* curl) {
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
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;  // microseconds until connected; 0 when it never was
      lib.getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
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

}  // namespace

void trust_only(const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(authorities_mutex);
  authorities_file = ca_file;
}

void start_before_threads() {
  // Before 7.84 libcurl's start-up was not safe while other threads run: then it is
  // loaded and started now. From 7.84 on the first request does it.
#if LIBCURL_VERSION_NUM < 0x075400
  (void)library();
#endif
}

Reply send(const Post& call) {
  const Library& lib = library();
  Reply reply;
  if (!usable(lib)) {
    reply.failure = Failure::other;
    reply.error = "libcurl is not available";
    return reply;
  }
  struct EasyFree {
    decltype(&curl_easy_cleanup) cleanup;
    void operator()(CURL* curl) const { cleanup(curl); }
  };
  struct ListFree {
    decltype(&curl_slist_free_all) free_all;
    void operator()(curl_slist* list) const { free_all(list); }
  };
  const std::unique_ptr<CURL, EasyFree> curl(lib.easy_init(), EasyFree{lib.cleanup});
  if (!curl) {
    reply.failure = Failure::other;
    reply.error = "libcurl could not start a request";
    return reply;
  }
  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListFree> headers(nullptr, ListFree{lib.slist_free_all});
  const auto add = [&headers, &lib](const std::string& line) {
    headers.reset(lib.slist_append(headers.release(), line.c_str()));
  };
  add("Content-Type: " + call.content_type);
  for (const auto& [name, value] : call.headers) add(name + ": " + value);
  add("Expect:");  // the body goes at once, without waiting for a 100 Continue

  Sink sink;
  char error[CURL_ERROR_SIZE] = "";
  const auto set = lib.setopt;
  set(c, CURLOPT_URL, call.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  set(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(c, CURLOPT_NOSIGNAL, 1L);  // many threads: no SIGALRM for name look-ups
  set(c, CURLOPT_FOLLOWLOCATION, 0L);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Tests trust their own certificate authority in place of the system's; the checks
  // themselves stay on.
  if (const std::string ca = authorities(); !ca.empty()) {
    set(c, CURLOPT_CAINFO, ca.c_str());
    set(c, CURLOPT_CAPATH, nullptr);
  }
  // The proxy is left unset, so libcurl takes it from the environment.
  set(c, CURLOPT_TIMEOUT, call.seconds);
  set(c, CURLOPT_POST, 1L);
  set(c, CURLOPT_POSTFIELDS, call.body.data());
  set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  set(c, CURLOPT_HTTPHEADER, headers.get());
  set(c, CURLOPT_WRITEFUNCTION, take);
  set(c, CURLOPT_WRITEDATA, &sink);
  set(c, CURLOPT_ERRORBUFFER, error);
  set(c, CURLOPT_NOPROGRESS, 0L);
  set(c, CURLOPT_XFERINFOFUNCTION, progress);
  set(c, CURLOPT_XFERINFODATA, &call.cancelled);

  const CURLcode code = lib.perform(c);
  reply.failure = failure_of(lib, code, c);
  if (reply.failure != Failure::none) {
    reply.error = *error != '\0' ? error : lib.strerror(code);
    return reply;
  }
  long status = 0;
  lib.getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace qorl::peer
