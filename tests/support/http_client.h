// The one HTTP/1.1 client of the dashboard tests and benchmarks, over plain loopback sockets: whole
// requests (`Connection: close` unless kept open), raw bytes for requests no real client would send,
// and an event-stream reader that yields one server-sent event at a time (chunked or not) and checks
// framing strictly: every event must be exactly "data: {json}\n\n". Free of GoogleTest.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace vantle::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  Json json() const { return json::parse(body); }
};

// A query value or path percent-encoded (letters, digits and "/-_." stay as they are).
inline std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A request as this client sends it: `headers` go after Host (a "Host" entry replaces it, an empty
// value drops it); `Connection: close` unless kept open; Content-Length when a body is sent.
inline std::string requestText(const std::string& host, const std::string& method, const std::string& target,
                               const std::string& body = "", const Headers& headers = {}, bool close = true) {
  std::string hostValue = host;
  bool hostGiven = false;
  std::string extra;
  for (const auto& [name, value] : headers) {
    if (text::toLower(name) == "host") {
      hostGiven = true;
      hostValue = value;
      continue;
    }
    extra += name + ": " + value + "\r\n";
  }
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  if (!hostGiven || !hostValue.empty()) request += "Host: " + hostValue + "\r\n";
  request += extra;
  if (close) request += "Connection: close\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

// `headers` with a JSON content type unless they name one.
inline Headers withJsonType(Headers headers) {
  for (const auto& [name, value] : headers)
    if (text::toLower(name) == "content-type") return headers;
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// One TCP connection to 127.0.0.1:port. Received bytes are kept in one buffer read from an offset,
// so a stream of many small events costs linear time.
class HttpConnection {
 public:
  explicit HttpConnection(int port) : host_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  ~HttpConnection() { close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& host() const { return host_; }

  // Sends raw bytes; false when the peer no longer takes them.
  bool send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends a request (see requestText).
  void sendRequest(const std::string& method, const std::string& target, const std::string& body = "",
                   const Headers& headers = {}, bool keepOpen = false) {
    if (!send(requestText(host_, method, target, body, headers, !keepOpen)))
      throw std::runtime_error("send failed");
  }

  // Reads the status line and headers (past any "100 Continue"); false on time-out or a closed
  // connection.
  bool readHead(HttpResponse& response, int timeoutMs) {
    do {
      size_t end;
      while ((end = buffer_.find("\r\n\r\n", pos_)) == std::string::npos)
        if (!fill(timeoutMs)) return false;
      std::string head = buffer_.substr(pos_, end - pos_);
      pos_ = end + 4;
      response = HttpResponse{};
      auto lines = text::split(head, '\n');
      auto first = text::split(lines.at(0), ' ');
      response.status = first.size() > 1 ? std::atoi(first[1].c_str()) : 0;
      for (size_t i = 1; i < lines.size(); ++i) {
        std::string l = text::trim(lines[i]);
        size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        response.headers[text::toLower(l.substr(0, colon))] = text::trim(l.substr(colon + 1));
      }
    } while (response.status == 100);
    chunked_ = text::toLower(response.header("transfer-encoding")) == "chunked";
    remaining_ = response.hasHeader("content-length") ? std::stoll(response.header("content-length")) : -1;
    ended_ = false;
    return true;
  }

  // Moves decoded body bytes into `body`; false once the body has ended or on time-out.
  bool readBody(std::string& body, int timeoutMs) {
    if (ended_) return false;
    if (!chunked_) {
      if (remaining_ == 0) return !(ended_ = true);
      if (pos_ == buffer_.size() && !fill(timeoutMs)) return false;
      size_t have = buffer_.size() - pos_;
      size_t take = remaining_ < 0 ? have : std::min<size_t>(have, size_t(remaining_));
      body.append(buffer_, pos_, take);
      pos_ += take;
      if (remaining_ > 0) remaining_ -= static_cast<long long>(take);
      return true;
    }
    while (true) {
      size_t lineEnd = buffer_.find("\r\n", pos_);
      if (lineEnd == std::string::npos) {
        if (!fill(timeoutMs)) return false;
        continue;
      }
      size_t size = std::stoul(buffer_.substr(pos_, lineEnd - pos_), nullptr, 16);
      if (buffer_.size() < lineEnd + 2 + size + 2) {
        if (!fill(timeoutMs)) return false;
        continue;
      }
      body.append(buffer_, lineEnd + 2, size);
      pos_ = lineEnd + 2 + size + 2;
      if (size == 0) return !(ended_ = true);
      return true;
    }
  }
  // A whole answer: the head, then the body until it ends (or the time is up, or the peer closes).
  std::optional<HttpResponse> readResponse(int timeoutMs) {
    HttpResponse response;
    if (!readHead(response, timeoutMs)) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readBody(response.body, static_cast<int>(left.count()))) break;
    }
    return response;
  }
  bool ended() const { return ended_; }
  bool closedByPeer() const { return peerClosed_; }

 private:
  bool fill(int timeoutMs) {
    if (peerClosed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      peerClosed_ = true;
      if (!chunked_ && remaining_ < 0) ended_ = true;
      return false;
    }
    // Consumed bytes are dropped here, once a read, rather than once a chunk: a stream of many
    // small events stays linear.
    buffer_.erase(0, pos_);
    pos_ = 0;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string host_;
  std::string buffer_;
  size_t pos_ = 0;  // start of the unread bytes in buffer_
  bool chunked_ = false;
  long long remaining_ = -1;
  bool ended_ = false;
  bool peerClosed_ = false;
};

// One request on its own connection.
inline HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                                const std::string& body = "", const Headers& headers = {},
                                int timeoutMs = 120000) {
  HttpConnection c(port);
  c.sendRequest(method, target, body, headers);
  auto response = c.readResponse(timeoutMs);
  if (!response) throw std::runtime_error("no answer to " + method + " " + target);
  return *response;
}
inline HttpResponse get(int port, const std::string& target) {
  return httpRequest(port, "GET", target);
}
inline HttpResponse post(int port, const std::string& target, const Json& body = Json::object()) {
  return httpRequest(port, "POST", target, json::dumpCompact(body), withJsonType({}));
}

// Follows GET {path} as an event stream.
class EventStreamReader {
 public:
  EventStreamReader(int port, const std::string& path) : connection_(port) {
    connection_.sendRequest("GET", path, "", {}, true);
    if (!connection_.readHead(head, 30000)) throw std::runtime_error("no answer to " + path);
  }
  // The next event; nullopt when the stream ended or nothing came within the time-out.
  std::optional<Json> next(int timeoutMs = 60000) {
    auto data = nextData(timeoutMs);
    if (!data) return std::nullopt;
    return json::parse(*data);
  }
  // The next event's data text, unparsed.
  std::optional<std::string> nextData(int timeoutMs = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      size_t end = data_.find("\n\n", scanned_);
      if (end != std::string::npos) {
        std::string frame = data_.substr(0, end);
        data_.erase(0, end + 2);
        scanned_ = 0;
        if (!text::startsWith(frame, "data: ") || frame.find('\n') != std::string::npos)
          throw std::runtime_error("malformed event frame: " + frame);
        return frame.substr(6);
      }
      scanned_ = data_.empty() ? 0 : data_.size() - 1;
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count());
      if (left <= 0 || !connection_.readBody(data_, left)) return std::nullopt;
    }
  }
  // Every event up to and including the first "state" one (or the end of the stream).
  std::vector<Json> untilState(int timeoutMs = 120000) {
    std::vector<Json> out;
    while (auto e = next(timeoutMs)) {
      out.push_back(*e);
      if ((*e)["kind"] == "state") break;
    }
    return out;
  }
  // True when the server ended the stream (no more bytes and the body or connection closed).
  bool endsWithin(int timeoutMs) {
    std::string more;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (connection_.ended() || connection_.closedByPeer()) return data_.empty() && more.empty();
      connection_.readBody(more, 200);
    }
    return false;
  }
  void close() { connection_.close(); }

  HttpResponse head;

 private:
  HttpConnection connection_;
  std::string data_;
  size_t scanned_ = 0;
};

}  // namespace vantle::testing
