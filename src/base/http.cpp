/*
 * Sends one HTTP GET through libcurl, which is loaded from libcurl.so.4 at the first request
 * rather than linked in. curl() opens the library once, binds the nine functions used here and
 * runs the global init, remembering any failure in its error field. get() sets up an easy handle
 * for one request that follows up to five http or https redirects, collects the body through
 * onBody, and reports failures in Response::error instead of throwing.
 */
#include "base/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>

#include "base/library.h"

namespace vantle::http {

namespace {

// libcurl's write callback: each chunk is appended to the std::string given as CURLOPT_WRITEDATA.
// Returning size * count tells libcurl every byte was taken; any other value would end the
// transfer with an error.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// libcurl is loaded on the first request, not at start-up: it drags in some thirty shared
// libraries (TLS, Kerberos, LDAP, ...) whose loading would dominate the start of every command,
// while most commands never make a request.
struct CurlApi {
  CURLcode (*globalInit)(long);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyPerform)(CURL*);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  void (*easyCleanup)(CURL*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  const char* (*easyStrerror)(CURLcode);
  std::string error;  // why the library could not be loaded
};

using library::bind;

const CurlApi& curl() {
  // A function-local static is built once, even when first calls come at the same moment, so the
  // library is opened and curl_global_init runs at most once; a load failure is kept in `error`
  // and given to every later request.
  static const CurlApi api = [] {
    CurlApi a{};
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.error = std::string("HTTP client unavailable: ") + (why ? why : "libcurl.so.4 not found");
      return a;
    }
    // All nine functions are needed; the && chain stops at the first one that bind does not fill.
    bool ok =
        bind(lib, "curl_global_init", a.globalInit) && bind(lib, "curl_easy_init", a.easyInit) &&
        bind(lib, "curl_easy_setopt", a.easySetopt) && bind(lib, "curl_easy_perform", a.easyPerform) &&
        bind(lib, "curl_easy_getinfo", a.easyGetinfo) && bind(lib, "curl_easy_cleanup", a.easyCleanup) &&
        bind(lib, "curl_slist_append", a.slistAppend) && bind(lib, "curl_slist_free_all", a.slistFreeAll) &&
        bind(lib, "curl_easy_strerror", a.easyStrerror);
    if (!ok) {
      a.error = "HTTP client unavailable: libcurl lacks a required function";
      return a;
    }
    a.globalInit(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

}  // namespace

Response get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
             int64_t timeoutMs) {
  const CurlApi& api = curl();
  Response response;
  if (!api.error.empty()) {
    response.error = api.error;
    return response;
  }
  // The deleter is easyCleanup, so the handle is freed on every return below.
  std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easyInit(), api.easyCleanup);
  if (!handle) {
    response.error = "HTTP client unavailable";
    return response;
  }
  curl_slist* list = nullptr;
  // libcurl copies each string it appends, so the temporary built for each header may die right
  // after the call.
  for (const auto& [name, value] : headers) list = api.slistAppend(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> listGuard(list, api.slistFreeAll);
  // libcurl writes its own error message here during the transfer; when that stays empty,
  // easyStrerror's generic text for the code is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = handle.get();
  auto set = api.easySetopt;
  set(h, CURLOPT_URL, url.c_str());
  set(h, CURLOPT_HTTPHEADER, list);
  set(h, CURLOPT_WRITEFUNCTION, onBody);
  set(h, CURLOPT_WRITEDATA, &response.body);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_FOLLOWLOCATION, 1L);
  set(h, CURLOPT_MAXREDIRS, 5L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  // A zero or negative timeout sets no limit at all.
  if (timeoutMs > 0) set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  CURLcode rc = api.easyPerform(h);
  if (rc != CURLE_OK) {
    response.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    response.error = errbuf[0] ? errbuf : api.easyStrerror(rc);
    return response;
  }
  // The status is read only after a completed transfer, so it stays 0 whenever `error` is set.
  api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vantle::http
