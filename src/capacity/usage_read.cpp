// The usage readings that talk to the outside: the Codex app-server conversation, the ChatGPT web
// usage request, and the per-provider dispatch.
#include <cmath>
#include <memory>

#include "agent/codex.h"
#include "agent/provider_cli.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "capacity/usage.h"
#include "config/config.h"

namespace vantle::capacity {

namespace {

constexpr const char* DEFAULT_WEB_USAGE_URL = "https://chatgpt.com/backend-api/codex/usage";
// Standard error is appended only while it is below this size, so it can overrun by at most one
// line.
constexpr size_t STDERR_CAP = 64 * 1024;

// An absent, zero or negative override falls back, so a timeoutMs of 0 uses 5,000 ms for the app
// server.
int64_t effectiveTimeout(const UsageReadOptions& options, int64_t fallback) {
  return options.timeoutMs && *options.timeoutMs > 0 ? *options.timeoutMs : fallback;
}

bool hasFiveHourWindow(const UsageSnapshot& s) {
  for (const auto& w : s.windows)
    if (w.durationMinutes && std::fabs(*w.durationMinutes - 300) <= 5) return true;
  return false;
}

// The app server is spoken to as newline-delimited JSON, one compact message per line.
std::string line(const Json& message) {
  return json::dumpCompact(message) + "\n";
}

// The bearer token travels in the clear over plain HTTP, so that is only allowed to this machine.
bool safeEndpoint(const std::string& url) {
  // Lowercasing makes the scheme and host checks case-insensitive.
  std::string lower = text::toLower(url);
  if (text::startsWith(lower, "https://")) return true;
  if (!text::startsWith(lower, "http://")) return false;
  std::string rest = lower.substr(7);
  // The host part runs up to the first path, query or fragment character.
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) return false;  // no credentials in the address
  // A bracketed IPv6 host keeps its brackets and loses the port, so "[::1]:8080" becomes "[::1]".
  // Without a closing bracket the host becomes empty and is rejected.
  if (text::startsWith(host, "[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    // "localhost:9000" becomes "localhost".
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Bytes below 0x20 and DEL (CR and LF among them) reject the value for a header. An empty value
// passes.
bool headerSafe(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Paths are tried in order, and a null outer key means the top level. A missing or non-object
// outer key skips that path. The first non-empty trimmed string wins, otherwise the result is
// empty.
std::string firstText(const Json& auth, std::initializer_list<std::pair<const char*, const char*>> paths) {
  for (const auto& [outer, inner] : paths) {
    const Json* node = &auth;
    if (outer) {
      auto it = auth.find(outer);
      if (it == auth.end() || !it->is_object()) continue;
      node = &*it;
    }
    auto value = json::optString(*node, inner);
    if (value) {
      std::string trimmed = text::trim(*value);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return "";
}

}  // namespace

UsageSnapshot readCodexAppServerUsage(const std::string& binary, int64_t timeoutMs) {
  std::unique_ptr<process::Child> child;
  try {
    child = std::make_unique<process::Child>(
        agent::providerProcess("codex", binary.empty() ? "codex" : binary, {"app-server"}));
  } catch (const std::exception& e) {
    // A child that cannot be started gives a failure snapshot instead of an exception.
    return codexUsageFailure(e.what());
  }
  // The child is ended by ~Child on every return below; the first outcome is the answer.
  const int64_t deadline = timeutil::nowMillis() + timeoutMs;
  std::string stderrText;
  // A failed write is only recorded. The failure is reported through the child's end and its
  // standard error.
  bool stdinOpen = child->write(line(Json{
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"clientInfo", {{"name", "vantle"}, {"title", "Vantle"}, {"version", std::string(config::VERSION)}}},
        {"capabilities", {{"experimentalApi", true}}}}}}));
  // Guards against a repeated reply to id 1 sending the follow-up requests twice.
  bool initialized = false;

  // A child that closed its streams may still live on: the time-out holds for its end too, and
  // ~Child ends it.
  auto exited = [&]() {
    // nullopt means the child was still running at the deadline.
    auto ended = child->waitUntil(deadline);
    if (!ended)
      return codexUsageFailure("Codex usage read timed out after " + std::to_string(timeoutMs) + "ms");
    int code = *ended;
    std::string err = text::trim(text::sanitizeUtf8(stderrText));
    // Standard error is preferred to the bare exit code as the message.
    return codexUsageFailure(err.empty() ? "codex app-server exited " + std::to_string(code) : err);
  };

  while (true) {
    std::string text;
    process::Child::Stream stream;
    // Lines from both streams arrive here, tagged by stream. All waits share the single deadline.
    auto status = child->nextLine(deadline, text, stream);
    if (status == process::Child::Status::Timeout)
      return codexUsageFailure("Codex usage read timed out after " + std::to_string(timeoutMs) + "ms");
    if (status == process::Child::Status::Eof) return exited();
    if (stream == process::Child::Stream::Err) {
      if (stderrText.size() < STDERR_CAP) stderrText += text + "\n";
      continue;
    }
    if (text::trim(text).empty()) continue;
    auto message = json::tryParse(text);
    // Non-JSON lines and non-object JSON, such as log output, are skipped.
    if (!message || !message->is_object()) continue;
    auto id = message->find("id");
    // Notifications without a numeric id are ignored.
    if (id == message->end() || !id->is_number()) continue;
    double n = id->get<double>();
    // The handshake order is the reply to initialize, then the initialized notification, then the
    // rate-limit request with id 2.
    if (n == 1 && !initialized) {
      initialized = true;
      // A child that closed its input is reported once it has ended (its standard error says why).
      if (stdinOpen)
        stdinOpen = child->write(
            line(Json{{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}}));
      if (stdinOpen)
        stdinOpen = child->write(line(Json{{"jsonrpc", "2.0"},
                                           {"id", 2},
                                           {"method", "account/rateLimits/read"},
                                           {"params", Json::object()}}));
      continue;
    }
    // Only the reply to id 2 ends the conversation.
    if (n != 2) continue;
    auto error = message->find("error");
    if (error != message->end() && !error->is_null()) {
      std::string text2 = json::getString(*error, "message");
      return codexUsageFailure(text2.empty() ? "Codex usage read failed" : text2);
    }
    auto result = message->find("result");
    // A missing or non-object result is normalised as an empty object.
    return normalizeCodexRateLimits(result != message->end() && result->is_object() ? *result
                                                                                    : Json::object());
  }
}

UsageSnapshot readCodexWebUsage(const UsageReadOptions& options) {
  std::string authPath = options.authPath;
  if (authPath.empty()) {
    auto codexHome = config::envValue("CODEX_HOME");
    authPath = (codexHome ? *codexHome : files::homeDir() + "/.codex") + "/auth.json";
  }
  // A missing or unreadable auth file fails before any request is made.
  auto auth = json::readObjectFile(authPath);
  if (!auth) throw Error("Codex ChatGPT auth unavailable");
  // The order is tokens.access_token, tokens.accessToken, then the same keys at the top level.
  std::string token = firstText(*auth, {{"tokens", "access_token"},
                                        {"tokens", "accessToken"},
                                        {nullptr, "access_token"},
                                        {nullptr, "accessToken"}});
  std::string accountId = firstText(*auth, {{"tokens", "account_id"},
                                            {"tokens", "accountId"},
                                            {nullptr, "account_id"},
                                            {nullptr, "accountId"},
                                            {nullptr, "chatgpt_account_id"}});
  // The error text never carries the token itself.
  if (token.empty() || !headerSafe(token)) throw Error("Codex ChatGPT access token unavailable");
  // An unusable account id is dropped and the request goes on without it.
  if (!headerSafe(accountId)) accountId.clear();

  // An override from the environment must also pass the endpoint check.
  std::string url = config::envValue("VANTLE_CODEX_USAGE_URL").value_or(DEFAULT_WEB_USAGE_URL);
  if (!safeEndpoint(url)) throw Error("Codex usage endpoint must use HTTPS");
  const int64_t timeoutMs = effectiveTimeout(options, WEB_USAGE_TIMEOUT_MS);
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token},
                                                              {"Accept", "application/json"}};
  if (!accountId.empty()) headers.emplace_back("ChatGPT-Account-Id", accountId);
  http::Response response = http::get(url, headers, timeoutMs, safeEndpoint);
  // Failures are checked in order: timeout, transport error, non-2xx status, then an unparsable
  // body.
  if (response.timedOut)
    throw Error("Codex usage request timed out after " + std::to_string(timeoutMs) + "ms");
  if (!response.error.empty()) throw Error("Codex usage request failed: " + response.error);
  if (response.status < 200 || response.status > 299)
    throw Error("Codex usage endpoint returned " + std::to_string(response.status));
  auto body = json::tryParse(response.body);
  if (!body) throw Error("Codex usage endpoint returned an unreadable reply");
  // A body that parses but is not an object normalises as an empty object.
  UsageSnapshot snapshot = normalizeCodexWebUsage(body->is_object() ? *body : Json::object());
  snapshot.accountId = accountId.empty() ? std::nullopt : std::optional<std::string>(accountId);
  return snapshot;
}

UsageSnapshot readCodexUsage(const std::string& binary, const UsageReadOptions& options) {
  // A failed app-server reading has no windows, so it also leads to the web reading.
  UsageSnapshot primary = readCodexAppServerUsage(binary, effectiveTimeout(options, APP_SERVER_TIMEOUT_MS));
  if (hasFiveHourWindow(primary)) return primary;
  try {
    return mergeCodexUsage(primary, readCodexWebUsage(options));
  } catch (const std::exception& e) {
    // The app-server reading is kept, and the snapshot is marked partial with the web error.
    primary.partialUsage = true;
    primary.missingWindows = {"5-hour"};
    primary.fallbackError = e.what();
    return primary;
  }
}

UsageSnapshot readProviderUsage(const std::string& provider, const std::string& binary,
                                const UsageReadOptions& options) {
  // Providers other than codex get the fixed unsupported snapshot and start no process.
  if (provider != "codex") return unsupportedUsage(provider);
  UsageSnapshot snapshot;
  try {
    // Any stray exception becomes a failure snapshot, so this reading does not throw.
    snapshot = readCodexUsage(binary.empty() ? "codex" : binary, options);
  } catch (const std::exception& e) {
    snapshot = codexUsageFailure(e.what());
  }
  // A CLI that answers but is not signed in says so in its own words; the reading adds what to do.
  if (snapshot.error && agent::classifyCodexFailure(*snapshot.error) == std::optional<std::string>("auth"))
    *snapshot.error += " " + agent::cliSignInMessage("codex");
  return snapshot;
}

UsageSnapshot readProviderUsage(const config::Config& config, const UsageReadOptions& options) {
  return readProviderUsage(config.provider, config.providerBinary, options);
}

}  // namespace vantle::capacity
