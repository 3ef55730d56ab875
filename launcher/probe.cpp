/*
 * Probes a local port to decide whether the server listening there is this launcher's own
 * dashboard. vantleServerAlive connects, drops peers for which peerIsThisUser is false, sends a
 * GET for /api/status and re-parses the whole accumulated reply with parseHttpResponse after each
 * read, until it is Complete or Bad. A complete body goes to isOwnDashboard, which streams it
 * through StatusReader and demands a 200 status, a top-level object with a providers key, and a
 * string version equal to config::VERSION. portInUse only checks whether a connection opens in
 * time.
 */
#include "probe.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>

#include "platform.h"
#include "settings/orders.h"

namespace vantle::launcher {

namespace {

// Caps how many bytes may pile up before the blank line ending the header appears; past this the
// reply is Bad instead of Incomplete.
constexpr size_t HEADER_LIMIT = 64 * 1024;

// ASCII-only case folding, used for header names and values; strings of different length are
// unequal at once.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips spaces and tabs from both ends and also a trailing carriage return.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decodes a chunked body. Incomplete until the last (empty) chunk has arrived.
HttpResponse::State decodeChunked(std::string_view data, size_t limit, std::string& body) {
  // The body is rebuilt from scratch on every call because the caller passes all data received so
  // far each time.
  body.clear();
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return HttpResponse::State::Incomplete;
    std::string_view line = trim(data.substr(pos, eol - pos));
    // Chunk extensions after a semicolon are dropped before the hex size is read.
    line = line.substr(0, line.find(';'));
    size_t size = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // The size line must be non-empty, all hex digits: "1a" gives 26, while "" or "1g" is Bad.
    if (ec != std::errc() || end != line.data() + line.size() || line.empty())
      return HttpResponse::State::Bad;
    // Written as a subtraction so size plus body length cannot overflow; with limit 100 and 90
    // bytes held, a chunk of 0xb is Bad.
    if (size > limit - body.size()) return HttpResponse::State::Bad;
    pos = eol + 2;
    // Trailers after the last chunk are neither awaited nor checked.
    if (size == 0) return HttpResponse::State::Complete;
    // Waits for the chunk data plus its CRLF; those two bytes are skipped, not verified.
    if (data.size() - pos < size + 2) return HttpResponse::State::Incomplete;
    body.append(data.substr(pos, size));
    pos += size + 2;
  }
}

// Reads only what the status rule needs, so no document of any depth or size is ever built.
class StatusReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool isObject = false;
  bool hasProviders = false;
  std::optional<std::string> version;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    // Only a string under a top-level "version" key is kept, since nested keys never reach depth
    // 1.
    if (depth_ == 1 && key_ == "version") {
      version = text;
      key_.clear();
      return true;
    }
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // value() runs before the depth rises, so {"version":{}} or {"version":[]} leaves no version.
    if (depth_ == 0) isObject = true;
    value();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only top-level keys are recorded; with duplicate keys the last wins, so
  // {"version":"1","version":2} ends with no version.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name;
      if (name == "providers") hasProviders = true;
    }
    return true;
  }
  // Returning false stops the parse, so sax_parse fails and the dashboard check is rejected.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A value of a top-level member other than a string `version` replaces any earlier version.
  bool value() {
    if (depth_ == 1 && key_ == "version") version.reset();
    if (depth_ == 1) key_.clear();
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

}  // namespace

// ended means the peer has closed; Incomplete asks the caller to retry with more bytes.
HttpResponse parseHttpResponse(std::string_view raw, bool ended, size_t bodyLimit) {
  HttpResponse response;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    response.state =
        ended || raw.size() > HEADER_LIMIT ? HttpResponse::State::Bad : HttpResponse::State::Incomplete;
    return response;
  }
  std::string_view head = raw.substr(0, headEnd);
  std::string_view data = raw.substr(headEnd + 4);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // Needs "HTTP/1.x " and at least 12 characters so three status digits follow; "HTTP/1.1 200 OK"
  // yields 200.
  if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12 || statusLine[8] != ' ') {
    response.state = HttpResponse::State::Bad;
    return response;
  }
  std::string_view code = statusLine.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
  if (ec != std::errc() || end != code.data() + code.size()) {
    response.state = HttpResponse::State::Bad;
    return response;
  }
  std::optional<size_t> length;
  bool chunked = false;
  while (eol != std::string_view::npos) {
    size_t next = head.find("\r\n", eol + 2);
    std::string_view line =
        head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
    eol = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    // Chunked is recognised only when the whole value is "chunked".
    if (equalsIgnoreCase(name, "transfer-encoding") && equalsIgnoreCase(value, "chunked")) chunked = true;
    if (equalsIgnoreCase(name, "content-length")) {
      size_t n = 0;
      auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Repeated Content-Length headers must agree; a mismatch or a non-numeric value is Bad.
      if (err != std::errc() || e != value.data() + value.size() || (length && *length != n)) {
        response.state = HttpResponse::State::Bad;
        return response;
      }
      length = n;
    }
  }
  // Chunked framing takes precedence over any Content-Length.
  if (chunked) {
    response.state = decodeChunked(data, bodyLimit, response.body);
    if (response.state == HttpResponse::State::Incomplete && ended) response.state = HttpResponse::State::Bad;
    return response;
  }
  if (length) {
    if (*length > bodyLimit) {
      response.state = HttpResponse::State::Bad;
      return response;
    }
    if (data.size() < *length) {
      response.state = ended ? HttpResponse::State::Bad : HttpResponse::State::Incomplete;
      return response;
    }
    // Bytes past the declared length are ignored.
    response.body = data.substr(0, *length);
    response.state = HttpResponse::State::Complete;
    return response;
  }
  // Without framing the body runs until the connection closes.
  if (data.size() > bodyLimit) {
    response.state = HttpResponse::State::Bad;
    return response;
  }
  response.body = data;
  response.state = ended ? HttpResponse::State::Complete : HttpResponse::State::Incomplete;
  return response;
}

bool isOwnDashboard(int status, std::string_view body, std::string_view version) {
  if (status != 200) return false;
  StatusReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return false;
  return reader.isObject && reader.hasProviders && reader.version && *reader.version == version;
}

bool vantleServerAlive(int port) {
  // One deadline bounds the connect, the send and every receive together.
  const int64_t deadline = platform::nowMillis() + STATUS_TIMEOUT_MS;
  auto connection = platform::Connection::open(port, deadline);
  if (!connection || !connection->peerIsThisUser()) return false;
  // Connection: close makes the server end the stream, which completes an unframed body.
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  if (!connection->sendAll(request, deadline)) return false;
  std::string raw;
  char buffer[16384];
  for (;;) {
    // A return of 0 is end of stream, a negative value a failure.
    long n = connection->receive(buffer, sizeof buffer, deadline);
    if (n < 0) return false;
    raw.append(buffer, static_cast<size_t>(n));
    HttpResponse response = parseHttpResponse(raw, n == 0, STATUS_BODY_LIMIT);
    if (response.state == HttpResponse::State::Bad) return false;
    if (response.state == HttpResponse::State::Complete)
      return isOwnDashboard(response.status, response.body, config::VERSION);
    if (n == 0) return false;
  }
}

bool portInUse(int port) {
  // True whenever any listener accepts before PORT_TIMEOUT_MS, whoever owns it; the connection is
  // discarded at once.
  return platform::Connection::open(port, platform::nowMillis() + PORT_TIMEOUT_MS).has_value();
}

}  // namespace vantle::launcher
