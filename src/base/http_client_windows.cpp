// HTTP out on Windows: WinHTTP, the system's client (Schannel TLS, the system's proxy settings and
// certificate store). Redirects are followed here one hop at a time through the caller's address
// policy, as elsewhere. WinHTTP's own time-outs are per phase, so one total deadline is kept by a
// watchdog that cancels the request (closing its handle) when the time is up.
#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/http_client.h"
#include "base/http_client_platform.h"
#include "base/text.h"
#include "base/time.h"
#include "base/win32.h"

namespace vantle::http {

namespace {

std::string originOf(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return text::toLower(url);
  return text::toLower(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

// The address a Location header names, made absolute against the address that answered.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme = base.find("://");
  // base.substr(0, scheme + 1) keeps the scheme and its colon, for example "https:".
  if (location.rfind("//", 0) == 0) return base.substr(0, scheme + 1) + location;
  const std::string origin = base.substr(0, base.find_first_of("/?#", scheme + 3));
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = base.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Closes request, then connect, then session, skipping any that are null; the watchdog may already
// have closed the request and nulled it.
struct Handles {
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  ~Handles() {
    for (HINTERNET h : {request, connect, session})
      if (h) ::WinHttpCloseHandle(h);
  }
};

// Cancels the request in hand when the deadline passes.
class Watchdog {
 public:
  // A deadline of 0 means no total deadline and starts no thread.
  Watchdog(int64_t deadlineMs) : deadline_(deadlineMs) {
    if (deadline_) thread_ = std::thread([this] { watch(); });
  }
  // The watchdog is declared after the Handles in platformRequest, so it is destroyed first: its
  // thread is stopped and joined before those handles are closed.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The request now under way; null when none. False when the deadline has already passed.
  bool guard(HINTERNET* request) {
    std::lock_guard lock(mutex_);
    request_ = request;
    return !fired_;
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  // Waits under the lock until the deadline or until the destructor sets done_. Closing the
  // request handle makes whatever WinHTTP call is blocked on it fail, and fired_ later marks that
  // failure as a time-out.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const int64_t left = deadline_ - timeutil::nowMillis();
      if (left <= 0) {
        fired_ = true;
        if (request_ && *request_) {
          ::WinHttpCloseHandle(*request_);
          *request_ = nullptr;
        }
        return;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(left));
    }
  }
  int64_t deadline_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  HINTERNET* request_ = nullptr;
  bool fired_ = false;
  bool done_ = false;
};

// The first call, with no buffer, only learns the size in bytes; it fails with
// ERROR_INSUFFICIENT_BUFFER when the header exists. The second call fills the buffer, and the
// string is cut to the length that call reports. A missing header gives an empty string.
std::wstring queryHeader(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
    return {};
  out.resize(size / sizeof(wchar_t));
  return out;
}

}  // namespace

Response platformRequest(const std::string& url,
                         const std::vector<std::pair<std::string, std::string>>& headers, int64_t timeoutMs,
                         const AddressPolicy& allowed, size_t maxBody, const std::string* postBody) {
  Response response;
  // 0 stands for "no deadline", both here and in Watchdog.
  const int64_t deadline = timeoutMs > 0 ? timeutil::nowMillis() + timeoutMs : 0;
  auto timedOut = [&] {
    response.timedOut = true;
    response.error = "Operation timed out after " + std::to_string(timeoutMs) + " milliseconds";
    return response;
  };
  Handles h;
  h.session = ::WinHttpOpen(L"Vantle", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session)  // before Windows 8.1
    h.session = ::WinHttpOpen(L"Vantle", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session) {
    response.error = "HTTP client unavailable: " + win32::errorText();
    return response;
  }
  Watchdog watchdog(deadline);
  std::string address = url;
  for (int hop = 0;; ++hop) {
    if (allowed && !allowed(address)) {
      response.error = "redirect to " + address + " refused";
      return response;
    }
    const std::wstring wurl = win32::widen(address);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 with null pointers make WinHttpCrackUrl point into wurl instead of copying, so
    // host and path below are built while wurl is still alive.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        DWORD(-1);
    if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      response.error = "URL using bad/illegal format or missing URL";
      return response;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";
    // Each hop opens a fresh connection and request for its own host, closing the previous pair
    // first.
    if (h.request) ::WinHttpCloseHandle(h.request);
    if (h.connect) ::WinHttpCloseHandle(h.connect);
    h.request = nullptr;
    h.connect = ::WinHttpConnect(h.session, host.c_str(), parts.nPort, 0);
    if (h.connect)
      h.request = ::WinHttpOpenRequest(h.connect, postBody ? L"POST" : L"GET", target.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!h.request) {
      response.error = win32::errorText();
      return response;
    }
    // WinHTTP's own redirect following is turned off so that every hop passes the caller's policy
    // here.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(h.request, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    if (deadline) {
      const int64_t left = deadline - timeutil::nowMillis();
      if (left <= 0) return timedOut();
      // WinHttpSetTimeouts takes int values, so the time left is capped at 2^30 ms. Each phase may
      // use all of the time left; the watchdog enforces the total across phases.
      const int phase = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      ::WinHttpSetTimeouts(h.request, phase, phase, phase, phase);
    }
    // Credentials go only to the first address's origin, never to another one a redirect names.
    const bool sameOrigin = originOf(address) == originOf(url);
    std::wstring headerText;
    for (const auto& [name, value] : headers) {
      const std::string lower = text::toLower(name);
      if (!sameOrigin && (lower == "authorization" || lower == "cookie" || lower == "chatgpt-account-id"))
        continue;
      // Each header line ends in CRLF; the length of -1 below lets WinHTTP measure the
      // null-terminated text itself.
      headerText += win32::widen(name + ": " + value) + L"\r\n";
    }
    // The request is registered with the watchdog before sending; if the deadline has already
    // fired, the request is never sent.
    if (!watchdog.guard(&h.request)) return timedOut();
    const DWORD bodySize = postBody ? static_cast<DWORD>(postBody->size()) : 0;
    // The body size is given both as this call's data length and as the request's total length, so
    // the whole body goes out in this one call.
    BOOL ok = ::WinHttpSendRequest(h.request,
                                   headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                                   static_cast<DWORD>(-1L),
                                   postBody ? const_cast<char*>(postBody->data()) : WINHTTP_NO_REQUEST_DATA,
                                   bodySize, bodySize, 0) &&
              ::WinHttpReceiveResponse(h.request, nullptr);
    response.body.clear();
    // Reads in 64 KiB chunks until WinHTTP reports 0 bytes, which marks the end of the body.
    while (ok) {
      DWORD n = 0;
      char buf[65536];
      if (!::WinHttpReadData(h.request, buf, sizeof buf, &n)) {
        ok = FALSE;
        break;
      }
      if (n == 0) break;
      // The cap is checked before appending, so the kept body never passes maxBody; the watchdog
      // is released first because the function returns here.
      if (response.body.size() + n > maxBody) {
        watchdog.guard(nullptr);
        response.error = "response body exceeds " + std::to_string(maxBody >> 20) + " MiB";
        return response;
      }
      response.body.append(buf, n);
    }
    // Read right away, since the watchdog's locking and later calls may overwrite the thread's
    // last error.
    const DWORD error = ::GetLastError();
    watchdog.guard(nullptr);
    // A handle closed by the watchdog makes the calls fail with some other error; fired() reports
    // those failures as the deadline too.
    if (watchdog.fired() || (!ok && error == ERROR_WINHTTP_TIMEOUT)) return timedOut();
    if (!ok) {
      response.error = win32::errorText(error);
      return response;
    }
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    const std::string location = win32::narrow(queryHeader(h.request, WINHTTP_QUERY_LOCATION));
    // Same end rule as the POSIX client: only a GET answered with 3xx and a Location header goes
    // on to another hop.
    if (postBody || response.status < 300 || response.status > 399 || location.empty()) return response;
    if (hop >= 5) {
      response.error = "too many redirects";
      return response;
    }
    // A relative Location is resolved against the address that answered, not the first one.
    address = resolveLocation(address, location);
  }
}

}  // namespace vantle::http
