/*
 * Runs one HTTP exchange on POSIX systems through libcurl, which is loaded at first use.
 * platformRequest sets up one easy handle and then follows redirects itself, hop by hop. Each
 * address must pass the caller's policy and is sent the header list that fits its origin, with the
 * time still left of a single total deadline. A 3xx answer that names another address starts the
 * next hop, up to five. The body reaches the response through onBody, which enforces maxBody.
 */
#include "base/http_client.h"
#include "base/http_client_platform.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>

#include "base/library.h"
#include "base/text.h"
#include "base/time.h"

namespace vantle::http {

namespace {

// State shared with onBody through CURLOPT_WRITEDATA; `overflow` lets platformRequest tell a body
// that grew too large apart from a network failure.
struct Body {
  std::string* text;
  size_t cap;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  // Example: with cap 4 MiB, 3.9 MiB already held and a 200 KiB chunk arriving, the sum passes the
  // cap; returning 0 makes libcurl abort with a write error, which platformRequest turns into the
  // size message.
  if (body->text->size() + size * count > body->cap) {
    body->overflow = true;
    return 0;  // ends the transfer
  }
  body->text->append(data, size * count);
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
  // Initialised once as a static; a load failure is remembered in `error` and returned by every
  // request.
  static const CurlApi api = [] {
    CurlApi a{};
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.error = std::string("HTTP client unavailable: ") + (why ? why : "libcurl.so.4 not found");
      return a;
    }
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

// "scheme://host[:port]" of an address, in lower case.
std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return text::toLower(url);
  return text::toLower(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

}  // namespace

Response platformRequest(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers, int64_t timeoutMs,
                         const AddressPolicy& allowed, size_t maxBody, const std::string* postBody) {
  const CurlApi& api = curl();
  Response response;
  if (!api.error.empty()) {
    response.error = api.error;
    return response;
  }
  std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easyInit(), api.easyCleanup);
  if (!handle) {
    response.error = "HTTP client unavailable";
    return response;
  }
  // Credentials go only to the first address's origin, never to another one a redirect names.
  curl_slist* list = nullptr;
  // The same headers minus authorization, cookie and the account-id header, compared without
  // regard to case; sent to any origin other than the first.
  curl_slist* foreignList = nullptr;
  for (const auto& [name, value] : headers) {
    list = api.slistAppend(list, (name + ": " + value).c_str());
    const std::string lower = text::toLower(name);
    if (lower != "authorization" && lower != "cookie" && lower != "chatgpt-account-id")
      foreignList = api.slistAppend(foreignList, (name + ": " + value).c_str());
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> listGuard(list, api.slistFreeAll);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> foreignGuard(foreignList, api.slistFreeAll);
  char errbuf[CURL_ERROR_SIZE] = {0};
  // onBody writes into response.body directly; it is cleared before each hop so that a redirect's
  // body never comes before the final one.
  Body body{&response.body, maxBody};
  CURL* h = handle.get();
  auto set = api.easySetopt;
  set(h, CURLOPT_WRITEFUNCTION, onBody);
  set(h, CURLOPT_WRITEDATA, &body);
  set(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, hop by hop, so that every address passes the caller's policy.
  set(h, CURLOPT_FOLLOWLOCATION, 0L);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_ERRORBUFFER, errbuf);
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  // The size is set first so that COPYPOSTFIELDS copies exactly that many bytes; libcurl keeps its
  // own copy of the body.
  if (postBody) {
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    set(h, CURLOPT_COPYPOSTFIELDS, postBody->c_str());
  }
  // One deadline covers all hops. Example: timeoutMs 5000 and a first hop taking 3000 leave the
  // second hop 2000. With timeoutMs of zero or less the deadline is computed but never used.
  const int64_t deadline = timeutil::nowMillis() + timeoutMs;
  std::string address = url;
  for (int hop = 0;; ++hop) {
    if (allowed && !allowed(address)) {
      response.error = "redirect to " + address + " refused";
      return response;
    }
    set(h, CURLOPT_URL, address.c_str());
    set(h, CURLOPT_HTTPHEADER, originOf(address) == originOf(url) ? list : foreignList);
    if (timeoutMs > 0) {
      const int64_t left = deadline - timeutil::nowMillis();
      if (left <= 0) {
        response.timedOut = true;
        response.error = "Operation timed out after " + std::to_string(timeoutMs) + " milliseconds";
        return response;
      }
      set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    response.body.clear();
    errbuf[0] = 0;
    CURLcode rc = api.easyPerform(h);
    // Checked before rc, because an overflow also makes libcurl report a write failure, and the
    // size message is the one that explains it.
    if (body.overflow) {
      response.error = "response body exceeds " + std::to_string(maxBody >> 20) + " MiB";
      return response;
    }
    if (rc != CURLE_OK) {
      response.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
      response.error = errbuf[0] ? errbuf : api.easyStrerror(rc);
      return response;
    }
    api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* next = nullptr;
    api.easyGetinfo(h, CURLINFO_REDIRECT_URL, &next);
    // A POST, any status outside 300–399 or a 3xx without a redirect address ends the exchange
    // with that response as it is.
    if (postBody || response.status < 300 || response.status > 399 || !next || !*next) return response;
    // hop starts at 0, so the sixth request that would still redirect stops here: five redirects
    // are followed at most.
    if (hop >= 5) {
      response.error = "too many redirects";
      return response;
    }
    address = next;
  }
}

}  // namespace vantle::http
