#include "dashboard/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <filesystem>
#include <iostream>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/local_socket.h"
#include "base/process.h"
#include "base/text.h"
#include "dashboard/job_routes.h"
#include "dashboard/request.h"
#include "dashboard/routes.h"

namespace vantle::dashboard {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A UTF-16 code unit takes at most three bytes of UTF-8, so a body within the character limit is
// within this many bytes; the exact count is taken once the body is read.
constexpr size_t MAX_BODY_BYTES = 3 * MAX_BODY_CHARS;
constexpr size_t HEADER_LIMIT = 64 * 1024;
constexpr auto IDLE_TIMEOUT = 120s;  // a kept-alive connection waiting for its next request
constexpr auto BODY_TIMEOUT = 60s;
constexpr auto WRITE_TIMEOUT = 60s;
constexpr auto LINGER_TIMEOUT = 5s;
constexpr size_t LINGER_LIMIT = 16 * 1024 * 1024;
// An event-stream client that has this much unsent output, or leaves a write unfinished this long,
// has stopped reading and is dropped.
constexpr size_t EVENT_QUEUE_LIMIT = 16 * 1024 * 1024;
// The unsent output of all event-stream clients together; past it the client furthest behind is
// dropped first, so many stalled clients cannot add up to more than this.
constexpr size_t EVENT_TOTAL_LIMIT = 64 * 1024 * 1024;
constexpr auto EVENT_WRITE_TIMEOUT = 30s;
// Event-stream clients whose output is written in one turn of the loop.
constexpr int FLUSH_SLICE = 8;
// Open connections at most (requests and event streams), and never more than a share of the
// descriptors this process may open: the rest are for job children, Git and files.
constexpr size_t MAX_CONNECTIONS = 512;
constexpr size_t STATIC_FILE_CAP = 16 * 1024 * 1024;
// Sent with every answer: no page of another origin may show this one in a frame.
const std::vector<std::pair<std::string, std::string>> FRAME_HEADERS = {
    {"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}};

std::string lower(beast::string_view text) {
  std::string out(text.data(), text.size());
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as browsers do it: "+" is a space, "%XX" a byte, a malformed escape stays as it is.
std::string decodeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = decodeQueryPart(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decodeQueryPart(pair.substr(eq + 1));
    values.emplace(std::move(name), std::move(value));  // the first of a repeated name wins
  }
  return values;
}

std::string portInUseMessage(int port) {
  return "Port " + std::to_string(port) +
         " is already in use. Another Vantle/Trelvo UI may still be running. Try 'vantle-ai ui --port " +
         std::to_string(port + 1) + "' or stop the existing process.";
}

// Event-stream clients with output waiting, written a few per turn of the loop. One read of a busy
// child fans out to every client following its job; writing to a hundred sockets in one go would hold
// the loop, and every request waiting on it, for the whole round.
//
// It also keeps the account of the output held for all of them (EVENT_TOTAL_LIMIT).
class FlushQueue {
 public:
  struct Member {
    virtual ~Member() = default;
    virtual void flushQueued() = 0;
    virtual size_t heldBytes() const = 0;  // output taken but not yet written
    virtual void drop() = 0;               // closes the connection, releasing what it held
  };

  explicit FlushQueue(asio::io_context& loop) : loop_(loop) {}

  void add(std::weak_ptr<Member> member) {
    waiting_.push_back(std::move(member));
    if (!posted_) schedule();
  }

  void enroll(std::weak_ptr<Member> member) { members_.push_back(std::move(member)); }
  void hold(size_t bytes) { held_ += bytes; }
  void release(size_t bytes) { held_ -= std::min(held_, bytes); }
  // Drops the clients furthest behind until the output held for all fits the limit again.
  void enforce() {
    while (held_ > EVENT_TOTAL_LIMIT) {
      std::shared_ptr<Member> furthest;
      size_t most = 0;
      std::vector<std::weak_ptr<Member>> live;
      for (auto& weak : members_) {
        auto member = weak.lock();
        if (!member) continue;
        live.push_back(weak);
        if (member->heldBytes() > most) {
          most = member->heldBytes();
          furthest = member;
        }
      }
      members_.swap(live);
      if (!furthest) {
        held_ = 0;  // nobody holds anything: the account was off
        return;
      }
      furthest->drop();
    }
  }

 private:
  void schedule() {
    posted_ = true;
    asio::post(loop_, [this] { run(); });
  }

  void run() {
    posted_ = false;
    for (int i = 0; i < FLUSH_SLICE && !waiting_.empty(); ++i) {
      auto member = waiting_.front().lock();
      waiting_.pop_front();
      if (member) member->flushQueued();
    }
    if (!waiting_.empty()) schedule();
  }

  asio::io_context& loop_;
  std::deque<std::weak_ptr<Member>> waiting_;
  bool posted_ = false;
  std::vector<std::weak_ptr<Member>> members_;
  size_t held_ = 0;
};

// The open connections (sessions and event streams). Shared with every connection, which may
// outlive the server's other state while the loop is torn down.
struct Connections {
  size_t open = 0;
  size_t limit = MAX_CONNECTIONS;
  // Sessions waiting for their next request, oldest first: closed first when connections run short.
  std::list<std::function<void()>> idle;
};

// What every connection shares: the loop, the routes, the context and the same-site rules.
struct Shared {
  asio::io_context& loop;
  FlushQueue flushes{loop};
  Router router;
  ServerContext context;
  std::string uiDir;
  std::set<std::string> hosts;             // accepted Host values, lower case
  std::set<std::string> origins;           // accepted Origin values, lower case
  std::string owner = net::currentUser();  // the only user whose connections are served
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();

  explicit Shared(asio::io_context& loop) : loop(loop) {}

  void allow(int port) {
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
      std::string host = std::string(name) + ":" + std::to_string(port);
      hosts.insert(host);
      origins.insert("http://" + host);
      if (port == 80) {
        hosts.insert(name);
        origins.insert(std::string("http://") + name);
      }
    }
  }

  // The 403 answer for a request from outside this dashboard, or nullopt.
  std::optional<Response> refusal(const http::request_header<>& header) const {
    auto host = header.find(http::field::host);
    if (host == header.end() || !hosts.count(lower(host->value()))) {
      return errorResponse(403, "Request refused: the Host header does not name this dashboard");
    }
    auto origin = header.find(http::field::origin);
    if (origin != header.end() && !origins.count(lower(origin->value()))) {
      return errorResponse(403, "Request refused: requests from other sites are not allowed");
    }
    // Browsers mark every request (images, scripts and navigations too, which carry no Origin) with
    // the site that caused it; an API request caused by another site is refused like a foreign
    // Origin. Requests without the header (scripts, the launcher's probe) pass.
    auto site = header.find("Sec-Fetch-Site");
    const beast::string_view target = header.target();
    if (site != header.end() && target.starts_with("/api/")) {
      const std::string value = lower(site->value());
      if (value == "cross-site" || value == "same-site")
        return errorResponse(403, "Request refused: requests from other sites are not allowed");
    }
    return std::nullopt;
  }
};

// Holds one place among the open connections for as long as it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Connections> connections) : connections_(std::move(connections)) {
    ++connections_->open;
  }
  ~ConnectionSlot() { --connections_->open; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Connections> connections_;
};

// One event-stream connection: chunked output written from a bounded queue; the connection is
// watched for the peer going away.
class StreamClient : public EventClient,
                     public FlushQueue::Member,
                     public std::enable_shared_from_this<StreamClient> {
 public:
  StreamClient(tcp::socket socket, FlushQueue& flushes, std::shared_ptr<ConnectionSlot> slot)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        flushes_(flushes),
        slot_(std::move(slot)) {}

  void begin() {
    pending_ =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\nconnection: "
        "keep-alive\r\ntransfer-encoding: chunked\r\n";
    for (const auto& [name, value] : FRAME_HEADERS) pending_ += name + ": " + value + "\r\n";
    pending_ += "\r\n";
    flushes_.hold(pending_.size());
    flushes_.enroll(weak_from_this());
    watch();
    flush();
  }

  void send(std::string frame) override {
    if (!open_ || ending_ || frame.empty()) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    const size_t before = pending_.size();
    pending_ += size;
    pending_ += frame;
    pending_ += "\r\n";
    flushes_.hold(pending_.size() - before);
    if (pending_.size() > EVENT_QUEUE_LIMIT) return closeNow();
    flushes_.enforce();
    if (!open_) return;
    // A write in flight picks the new output up when it completes.
    if (!writing_ && !queued_) {
      queued_ = true;
      flushes_.add(weak_from_this());
    }
  }

  void flushQueued() override {
    queued_ = false;
    flush();
  }

  size_t heldBytes() const override { return pending_.size() + inFlight_.size(); }
  void drop() override { closeNow(); }

  void end() override {
    if (!open_ || ending_) return;
    ending_ = true;
    pending_ += "0\r\n\r\n";
    flushes_.hold(5);
    flush();
  }

  bool isOpen() const override { return open_ && !ending_; }

  void onClose(std::function<void()> callback) override {
    if (!open_) {
      asio::post(socket_.get_executor(), std::move(callback));
      return;
    }
    callbacks_.push_back(std::move(callback));
  }

 private:
  void watch() {
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->watch();  // anything the client sends on a stream is ignored
                            });
  }

  void flush() {
    if (!open_ || writing_) return;
    if (pending_.empty()) {
      if (ending_) closeNow();
      return;
    }
    inFlight_.swap(pending_);
    pending_.clear();
    writing_ = true;
    timer_.expires_after(EVENT_WRITE_TIMEOUT);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeNow();
    });
    asio::async_write(socket_, asio::buffer(inFlight_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->timer_.cancel();
                        self->flushes_.release(self->inFlight_.size());
                        if (ec || !self->open_) {
                          std::string().swap(self->inFlight_);
                          return self->closeNow();
                        }
                        self->inFlight_.clear();
                        self->flush();
                      });
  }

  void closeNow() {
    if (!open_) return;
    open_ = false;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    flushes_.release(pending_.size());
    std::string().swap(pending_);  // the memory too, not only the size
    slot_.reset();
    // Run on a later turn of the loop: a close found inside send() must not change the caller's
    // client set while it is walking it.
    for (auto& callback : callbacks_) asio::post(socket_.get_executor(), std::move(callback));
    callbacks_.clear();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string pending_;
  std::string inFlight_;
  std::array<char, 512> readBuffer_{};
  std::vector<std::function<void()>> callbacks_;
  FlushQueue& flushes_;
  std::shared_ptr<ConnectionSlot> slot_;
  bool open_ = true;
  bool ending_ = false;
  bool writing_ = false;
  bool queued_ = false;  // waiting in the flush queue
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `refusal`: the answer every request of this connection gets (a connection of another user).
  Session(tcp::socket socket, Shared& shared, std::optional<std::string> refusal = std::nullopt)
      : stream_(std::move(socket)),
        shared_(shared),
        connections_(shared.connections),
        slot_(std::make_shared<ConnectionSlot>(connections_)),
        refusal_(std::move(refusal)) {}
  ~Session() { leaveIdle(); }

  void start() { readHeader(); }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Sends the answer of the current request, then reads the next one (or closes).
  void write(Response response) {
    auto answer = std::make_shared<http::response<http::string_body>>();
    answer->version(11);
    answer->result(static_cast<unsigned>(response.status));
    if (!response.contentType.empty()) answer->set(http::field::content_type, response.contentType);
    for (auto& [name, value] : response.headers) answer->set(name, value);
    for (const auto& [name, value] : FRAME_HEADERS) answer->set(name, value);
    answer->content_length(response.body.size());
    if (!head_) answer->body() = std::move(response.body);
    answer->keep_alive(keepAlive_);
    stream_.expires_after(WRITE_TIMEOUT);
    http::async_write(stream_, *answer,
                      [self = shared_from_this(), answer, then = std::move(response.afterSent)](
                          beast::error_code ec, size_t) {
                        if (then) asio::post(self->stream_.get_executor(), then);
                        if (ec) return self->close();
                        if (!self->keepAlive_) return self->lingerClose();
                        self->readHeader();
                      });
  }

  std::shared_ptr<EventClient> toEventStream() {
    stream_.expires_never();
    auto client = std::make_shared<StreamClient>(stream_.release_socket(), shared_.flushes, std::move(slot_));
    client->begin();
    return client;
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(HEADER_LIMIT);
    parser_->body_limit(MAX_BODY_BYTES);
    stream_.expires_after(IDLE_TIMEOUT);
    enterIdle();
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // While it waits for a request, the session may be closed to make room for a new connection.
  void enterIdle() {
    leaveIdle();
    auto& idle = connections_->idle;
    idle.push_back([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
    idleEntry_ = std::prev(idle.end());
    isIdle_ = true;
  }
  void leaveIdle() {
    if (!isIdle_) return;
    connections_->idle.erase(idleEntry_);
    isIdle_ = false;
  }

  void onHeader(beast::error_code ec) {
    leaveIdle();
    if (ec == http::error::body_limit) return tooLarge();  // a declared length over the limit
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted) {
        return close();
      }
      keepAlive_ = false;
      return write(errorResponse(400, "Bad request"));
    }
    const auto& header = parser_->get();
    keepAlive_ = header.keep_alive();
    head_ = header.method() == http::verb::head;
    if (refusal_) {
      keepAlive_ = false;
      return write(errorResponse(403, *refusal_));
    }
    if (auto refusal = shared_.refusal(header)) {
      keepAlive_ = false;  // the body, if any, is left unread
      return write(std::move(*refusal));
    }
    auto length = parser_->content_length();
    if (length && *length > MAX_BODY_BYTES) return tooLarge();
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      stream_.expires_after(BODY_TIMEOUT);
      static const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(proceed),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(BODY_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->tooLarge();
      if (ec) return self->close();
      self->dispatch();
    });
  }

  void tooLarge() {
    keepAlive_ = false;
    write(errorResponse(500, "request too large"));
  }

  void dispatch();

  // Closing with unread request bytes would reset the connection and could destroy the answer before
  // the client reads it: stop sending, read and drop what still comes (bounded), then close.
  void lingerClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(LINGER_TIMEOUT);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > LINGER_LIMIT) return self->close();
                              self->drain();
                            });
  }

  void close() {
    leaveIdle();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Shared& shared_;
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::optional<std::string> refusal_;
  std::list<std::function<void()>>::iterator idleEntry_;
  bool isIdle_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  std::array<char, 16384> discard_{};
  size_t drained_ = 0;
};

class SessionExchange : public Exchange {
 public:
  explicit SessionExchange(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  bool answered() const { return !session_; }

  void reply(Response response) override {
    if (!session_) return;
    auto session = std::move(session_);
    session_.reset();
    // Runs at once on the loop; a reply made elsewhere by mistake still writes on the loop.
    auto executor = session->executor();
    asio::dispatch(executor, [session = std::move(session), response = std::move(response)]() mutable {
      session->write(std::move(response));
    });
  }

  std::shared_ptr<EventClient> startEventStream() override {
    if (!session_) throw Error("the request was already answered");
    auto session = std::move(session_);
    session_.reset();
    return session->toEventStream();
  }

 private:
  std::shared_ptr<Session> session_;
};

void Session::dispatch() {
  stream_.expires_never();
  auto& message = parser_->get();
  Request request;
  request.method = std::string(message.method_string());
  std::string_view target(message.target().data(), message.target().size());
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = parseQuery(target.substr(question + 1));
  request.contentType = std::string(message[http::field::content_type]);
  request.body = std::move(message.body());
  if (text::utf16Length(request.body) > MAX_BODY_CHARS) return tooLarge();

  auto exchange = std::make_shared<SessionExchange>(shared_from_this());
  const Handler* handler = shared_.router.match(request);
  if (!handler) return exchange->reply(staticFile(shared_.uiDir, request.path));
  try {
    (*handler)(request, exchange);
  } catch (...) {
    if (!exchange->answered()) exchange->reply(errorAnswer(std::current_exception()));
  }
}

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, Shared& shared)
      : acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), shared_(shared) {}

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        self->admit(std::move(socket));
        return self->accept();
      }
      // Out of descriptors or a transient failure: try again shortly rather than spin.
      self->retry_.expires_after(100ms);
      self->retry_.async_wait([self](beast::error_code wait) {
        if (!wait) self->accept();
      });
    });
  }

  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void admit(tcp::socket socket) {
    Shared& shared = shared_;
    Connections& connections = *shared.connections;
    if (connections.open >= connections.limit) {
      // Make room by closing the connection that has waited longest for its next request; with none
      // waiting, the new connection is turned away.
      if (connections.idle.empty()) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      auto oldest = std::move(connections.idle.front());
      oldest();
    }
    // Only the user who runs the dashboard may use it: the peer's socket must be that user's.
    std::optional<std::string> refusal;
    auto user = net::loopbackPeerUser(static_cast<uintptr_t>(socket.native_handle()));
    if (!user)
      refusal = "Request refused: the user behind this connection cannot be determined";
    else if (*user != shared.owner)
      refusal = "Request refused: this dashboard belongs to another user";
    std::make_shared<Session>(std::move(socket), shared, std::move(refusal))->start();
  }

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  Shared& shared_;
};

// Worker threads post their results through this gate, which closes when the server goes away.
struct WorkerGate {
  std::mutex mutex;
  asio::io_context* loop = nullptr;
};

// Compares without an early exit, so the time taken tells nothing about the secret.
bool sameSecret(const std::string& given, const std::string& secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

void addStopRoutes(Router& router, ServerContext& context, const std::string& secret,
                   std::function<void()> onStop) {
  router.add("GET", "/api/session", [secret](const Request&, std::shared_ptr<Exchange> exchange) {
    Response response = jsonResponse(200, Json{{"stopToken", secret}});
    response.headers.emplace_back("cache-control", "no-store");
    exchange->reply(std::move(response));
  });
  router.add("POST", "/api/shutdown",
             [&context, secret, onStop](const Request& request, std::shared_ptr<Exchange> exchange) {
               answer(exchange, [&] {
                 Json body = readJsonBody(request);
                 auto given = textMember(body, "secret");
                 if (!given || !sameSecret(*given, secret))
                   return errorResponse(403, "Request refused: wrong stop secret");
                 const size_t running = context.liveJobs ? context.liveJobs() : 0;
                 const bool stopJobs = body.contains("stopJobs") && body.at("stopJobs") == true;
                 if (running > 0 && !stopJobs) {
                   return errorResponse(409,
                                        running == 1 ? "A job is still running." : "Jobs are still running.",
                                        Json{{"running", running}});
                 }
                 Response response = jsonResponse(200, Json{{"stopping", true}, {"running", running}});
                 response.afterSent = onStop;
                 return response;
               });
             });
}

// Raises the soft limit on open descriptors towards the hard one (idle browser connections must not
// starve job children and files), and gives the number of connections to serve at most: half of
// what may be open, and never more than MAX_CONNECTIONS.
size_t connectionLimit() {
  const auto limit = process::raiseOpenFileLimit(8192);
  if (!limit) return MAX_CONNECTIONS;
  return std::clamp<size_t>(*limit / 2, 16, MAX_CONNECTIONS);
}

void openBrowser(const std::string& url) {
  try {
    process::Options options;
    options.argv = browserCommand(url);
    pid_t pid = process::startDetached(options);
    std::thread([pid] { process::waitChild(pid); }).detach();
  } catch (...) {
    // No opener on this machine (a headless one): the server just serves.
  }
}

}  // namespace

struct UiServer::Impl {
  // Shared with the worker threads of offLoop: a worker that outlives the server still destroys
  // what its answer holds (timers, a request's socket) while their loop exists.
  std::shared_ptr<asio::io_context> loopOwner = std::make_shared<asio::io_context>(1);
  asio::io_context& loop = *loopOwner;
  Shared shared{loop};
  std::shared_ptr<Listener> listener;
  std::shared_ptr<WorkerGate> gate = std::make_shared<WorkerGate>();
  int port = 0;
  std::string url;
  bool stopping = false;
  std::string stopSecret;

  ~Impl() {
    std::lock_guard lock(gate->mutex);
    gate->loop = nullptr;
  }
};

UiServer::UiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UiServer::~UiServer() = default;
int UiServer::port() const {
  return impl_->port;
}
const std::string& UiServer::url() const {
  return impl_->url;
}
const std::string& UiServer::stopSecret() const {
  return impl_->stopSecret;
}
asio::io_context& UiServer::loop() {
  return impl_->loop;
}
void UiServer::run() {
  impl_->loop.run();
}
void UiServer::stop() {
  asio::post(impl_->loop, [impl = impl_.get()] {
    impl->listener->stop();
    impl->loop.stop();
  });
}
void UiServer::shutdown() {
  impl_->shared.context.shutdown();
}

std::unique_ptr<UiServer> createUiServer(UiServerOptions options) {
  auto impl = std::make_unique<UiServer::Impl>();
  impl->gate->loop = &impl->loop;
  Shared& shared = impl->shared;
  shared.uiDir = options.uiDir.empty() ? config::shippedDataDir() + "/ui" : options.uiDir;
  ServerContext& context = shared.context;
  context.cwd = files::absolutePath(options.cwd.empty() ? files::fromPath(std::filesystem::current_path())
                                                        : options.cwd);
  context.usageReader = options.usageReader;
  if (!context.usageReader) {
    context.usageReader = [](const config::Config& config, int64_t timeoutMs) {
      capacity::UsageReadOptions read;
      read.timeoutMs = timeoutMs;
      return capacity::readProviderUsage(config, read);
    };
  }
  context.offLoop = [gate = impl->gate, owner = std::weak_ptr<asio::io_context>(impl->loopOwner)](
                        std::function<void()> work, std::function<void(std::exception_ptr)> done) {
    std::thread([gate, keep = owner.lock(), work = std::move(work), done = std::move(done)]() mutable {
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      work = nullptr;
      {
        std::lock_guard lock(gate->mutex);
        if (gate->loop) asio::post(*gate->loop, [done = std::move(done), error] { done(error); });
      }
      // With the server gone meanwhile, the answer's captures go here, before the loop they use.
      done = nullptr;
      keep.reset();
    }).detach();
  };
  context.shutdown = [impl = impl.get()] {
    asio::post(impl->loop, [impl] {
      if (impl->stopping) return;
      impl->stopping = true;
      // No new requests (and no new jobs) while the running ones are asked to stop.
      impl->listener->stop();
      auto stopLoop = [impl] { impl->loop.stop(); };
      if (impl->shared.context.stopJobs)
        impl->shared.context.stopJobs(stopLoop);
      else
        stopLoop();
    });
  };
  addRoutes(shared.router, context);
  addJobRoutes(shared.router, context, impl->loop, options.jobProgram);
  impl->stopSecret = options.stopSecret.empty() ? randomHex(32) : options.stopSecret;
  std::function<void()> onStop = options.onStop;
  if (!onStop) {
    onStop = [impl = impl.get()] {
      impl->listener->stop();
      impl->loop.stop();
    };
  }
  addStopRoutes(shared.router, context, impl->stopSecret, std::move(onStop));
  if (options.extraRoutes) options.extraRoutes(shared.router, context, impl->loop);

  tcp::acceptor acceptor(impl->loop);
  try {
    tcp::endpoint endpoint(asio::ip::make_address(options.host), static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol());
    if (!net::prepareListener(static_cast<uintptr_t>(acceptor.native_handle())))
      throw Error("cannot set the options of the dashboard's listening socket");
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) throw Error(portInUseMessage(options.port));
    throw Error(e.code().message());
  }
  shared.connections->limit = connectionLimit();
  impl->listener = std::make_shared<Listener>(std::move(acceptor), shared);
  impl->port = impl->listener->port();
  impl->url = "http://" + options.host + ":" + std::to_string(impl->port);
  shared.allow(impl->port);
  impl->listener->accept();

  std::cout << "Vantle UI · " << impl->url << "\n"
            << "Forecast & approval · automatic intelligence routing\n"
            << "Local only · source code stays on this machine unless your selected coding provider sends "
               "context for inference."
            << std::endl;
  if (options.open) openBrowser(impl->url);
  return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

std::vector<std::string> browserCommand(const std::string& url) {
#if defined(__APPLE__)
  return {"open", url};
#elif defined(_WIN32)
  return {"rundll32.exe", "url.dll,FileProtocolHandler", url};
#else
  return {"xdg-open", url};
#endif
}

Response staticFile(const std::string& uiDir, const std::string& path) {
  std::string relative = path == "/" ? "index.html" : path.substr(!path.empty() && path[0] == '/' ? 1 : 0);
  if (relative.find("..") != std::string::npos) return errorResponse(400, "Invalid path");
  Response notFound;
  notFound.status = 404;
  notFound.body = "Not found";
  if (relative.empty() || relative.find('\0') != std::string::npos) return notFound;
  // Joined as text: a relative path that begins with "/" must not replace the folder. Nothing inside
  // the folder is followed as a link: its sub-folders must be real folders and the file a regular one.
  std::string full = uiDir;
  const auto parts = text::split(relative, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    full += "/" + parts[i];
    const files::PathStatus st = files::statusOf(full);
    if (!st.directory || st.link) return notFound;
  }
  full += "/" + parts.back();
  std::optional<std::string> content;
  try {
    content = files::readRegularFile(full, STATIC_FILE_CAP);
  } catch (const Error&) {
  }
  if (!content) return notFound;
  static const std::map<std::string, std::string> TYPES = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  const std::string extension = files::fromPath(files::toPath(relative).extension());
  auto type = TYPES.find(extension);
  Response response;
  response.contentType = type == TYPES.end() ? "application/octet-stream" : type->second;
  response.headers.emplace_back("cache-control", "no-store");
  response.body = std::move(*content);
  return response;
}

}  // namespace vantle::dashboard
