// A real dashboard for tests: `vantle-ai ui --port 0 --no-open` started as a child process in a
// folder of the test's choosing, its port read from the address it prints, and plain HTTP/1.1
// requests to it over a loopback socket (one connection per request, or a kept stream for event
// streams). The child is stopped (its whole process group) when the object goes away. Free of
// GoogleTest, so benchmarks use it too.
//
//   DashboardServer server({.cwd = dir, .env = env});
//   HttpResponse r = server.get("/api/status");
//   EXPECT_EQ(r.status, 200);
//   Json status = r.json();
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/time.h"

namespace vantle::testing {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  Json json() const { return Json::parse(body); }
};

inline std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

// One TCP connection to 127.0.0.1:port. Reads wait at most `timeoutMs` in all.
class HttpConnection {
 public:
  explicit HttpConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the dashboard on port " + std::to_string(port));
    }
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Appends what arrives within `waitMs` to `buffer`; false at end of stream (or on an error).
  bool receive(std::string& buffer, int waitMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return true;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // Reads until `done(buffer)` holds, the stream ends or the time is up; returns done(buffer).
  template <typename Done>
  bool readUntil(std::string& buffer, Done done, int64_t timeoutMs = 30000) {
    const int64_t deadline = timeutil::nowMillis() + timeoutMs;
    while (!done(buffer)) {
      int64_t left = deadline - timeutil::nowMillis();
      if (left <= 0 || !receive(buffer, static_cast<int>(std::min<int64_t>(left, 200)))) return done(buffer);
    }
    return true;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Parses a whole answer (status line, headers, then a body of content-length bytes, chunked, or up to
// the end of the stream). nullopt while it is incomplete.
inline std::optional<HttpResponse> parseHttpResponse(const std::string& raw, bool streamEnded) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpResponse response;
  size_t lineEnd = raw.find("\r\n");
  std::string statusLine = raw.substr(0, lineEnd);
  size_t space = statusLine.find(' ');
  response.status = space == std::string::npos ? 0 : std::atoi(statusLine.c_str() + space + 1);
  size_t pos = lineEnd + 2;
  while (pos < end) {
    size_t next = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      response.headers[lowerAscii(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (response.status == 100) return parseHttpResponse(rest, streamEnded);
  if (response.hasHeader("content-length")) {
    size_t length = std::stoul(response.header("content-length"));
    if (rest.size() < length) return std::nullopt;
    response.body = rest.substr(0, length);
    return response;
  }
  if (lowerAscii(response.header("transfer-encoding")) == "chunked") {
    size_t at = 0;
    while (true) {
      size_t crlf = rest.find("\r\n", at);
      if (crlf == std::string::npos) return streamEnded ? std::optional(response) : std::nullopt;
      size_t size = std::stoul(rest.substr(at, crlf - at), nullptr, 16);
      if (size == 0) return response;
      if (rest.size() < crlf + 2 + size + 2) return streamEnded ? std::optional(response) : std::nullopt;
      response.body += rest.substr(crlf + 2, size);
      at = crlf + 2 + size + 2;
    }
  }
  if (!streamEnded) return std::nullopt;
  response.body = rest;
  return response;
}

// The vantle-ai built beside the running test or benchmark executable.
inline std::string siblingBinary() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/vantle-ai";
}

struct DashboardOptions {
  std::string binary;                      // empty: the vantle-ai beside this executable
  std::string cwd;                         // the server's folder (--cwd and working folder)
  std::map<std::string, std::string> env;  // set on top of the inherited environment
  std::vector<std::string> unsetEnv;       // removed from it (DISPLAY, ...)
  bool clearEnv = false;                   // start from `env` alone
  std::vector<std::string> extraArgs;      // more arguments for `ui`
  int64_t startTimeoutMs = 60000;
};

class DashboardServer {
 public:
  explicit DashboardServer(const DashboardOptions& options) {
    process::Options o;
    o.argv = {options.binary.empty() ? siblingBinary() : options.binary, "ui", "--port", "0", "--no-open"};
    if (!options.cwd.empty()) {
      o.argv.push_back("--cwd");
      o.argv.push_back(options.cwd);
    }
    o.argv.insert(o.argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    o.cwd = options.cwd;
    o.env = options.env;
    o.unsetEnv = options.unsetEnv;
    o.clearEnv = options.clearEnv;
    child_ = std::make_unique<process::Child>(o);
    child_->closeStdin();
    const int64_t deadline = timeutil::nowMillis() + options.startTimeoutMs;
    const std::string marker = "Vantle UI · http://127.0.0.1:";
    std::string line;
    process::Child::Stream stream;
    while (port_ == 0) {
      auto status = child_->nextLine(deadline, line, stream);
      if (status != process::Child::Status::Line) {
        throw std::runtime_error("the dashboard did not start: " + output_);
      }
      output_ += line + "\n";
      if (stream == process::Child::Stream::Out && line.rfind(marker, 0) == 0) {
        port_ = std::stoi(line.substr(marker.size()));
      }
    }
    // Keep reading its output, so that a full pipe never blocks the server.
    drain_ = std::thread([this] {
      std::string next;
      process::Child::Stream from;
      while (child_->nextLine(timeutil::nowMillis() + 3600000, next, from) == process::Child::Status::Line) {
        std::lock_guard lock(mutex_);
        output_ += next + "\n";
      }
    });
  }
  ~DashboardServer() {
    child_->kill(SIGTERM);
    if (drain_.joinable()) drain_.join();
    child_->kill(SIGKILL);
    child_->wait();
  }
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host(); }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // One request on its own connection; `headers` go after Host (a "Host" entry replaces it, an
  // empty value drops it).
  HttpResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       int64_t timeoutMs = 60000) const {
    HttpConnection connection(port_);
    connection.send(requestText(method, target, body, headers));
    std::string raw;
    const int64_t deadline = timeutil::nowMillis() + timeoutMs;
    while (true) {
      bool open = connection.receive(raw, 200);
      if (auto response = parseHttpResponse(raw, !open)) return *response;
      if (!open) throw std::runtime_error("the dashboard closed the connection: " + raw);
      if (timeutil::nowMillis() > deadline) throw std::runtime_error("no answer from the dashboard: " + raw);
    }
  }
  HttpResponse get(const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) const {
    return request("GET", target, "", std::move(headers));
  }
  // A POST with a JSON body (content type application/json unless `headers` name another).
  HttpResponse post(const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    int64_t timeoutMs = 60000) const {
    bool typed = false;
    for (auto& [name, value] : headers) typed = typed || lowerAscii(name) == "content-type";
    if (!typed) headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, body, std::move(headers), timeoutMs);
  }
  HttpResponse postJson(const std::string& target, const Json& body) const {
    return post(target, json::dumpCompact(body));
  }

  // The request text as this helper sends it (Connection: close, Content-Length when a body is sent).
  std::string requestText(const std::string& method, const std::string& target, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          bool close = true) const {
    std::string hostValue = host();
    bool hostGiven = false;
    std::string extra;
    for (auto& [name, value] : headers) {
      if (lowerAscii(name) == "host") {
        hostGiven = true;
        hostValue = value;
        continue;
      }
      extra += name + ": " + value + "\r\n";
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    if (!hostGiven || !hostValue.empty()) text += "Host: " + hostValue + "\r\n";
    text += extra;
    if (close) text += "Connection: close\r\n";
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
  }

 private:
  std::unique_ptr<process::Child> child_;
  std::thread drain_;
  mutable std::mutex mutex_;
  std::string output_;
  int port_ = 0;
};

}  // namespace vantle::testing
