/*
 * Serves one accepted connection as a Session that loops through reading a header, checking it,
 * reading the body, dispatching and writing, until the client stops keeping it alive or a limit or
 * timer ends it. Each asynchronous step captures a shared pointer to the session, so the session
 * lives exactly as long as some step is pending or a SessionExchange still holds it. While it
 * waits for a request, the session sits in the shared idle list, from which the listener may close
 * it to make room. A route either replies once through the exchange or takes the socket over as an
 * event stream, carrying the connection's slot along.
 */
#include "dashboard/session.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/error.h"
#include "base/text.h"
#include "dashboard/query_string.h"
#include "dashboard/request.h"
#include "dashboard/static_files.h"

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
// After a non-kept-alive answer, unread request bytes are drained for at most this long or
// LINGER_LIMIT bytes, whichever comes first.
constexpr auto LINGER_TIMEOUT = 5s;
constexpr size_t LINGER_LIMIT = 16 * 1024 * 1024;

// Name may be a field enum or a header name string; the view points into the parser's header
// storage, so it is only valid while parser_ holds this request.
template <class Name>
std::optional<std::string_view> headerValue(const http::request_header<>& header, Name name) {
  auto it = header.find(name);
  if (it == header.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The same-site policy's view of a request's headers.
SiteHeaders siteHeaders(const http::request_header<>& header) {
  SiteHeaders out;
  out.host = headerValue(header, http::field::host);
  out.origin = headerValue(header, http::field::origin);
  out.fetchSite = headerValue(header, beast::string_view("Sec-Fetch-Site"));
  out.target = std::string_view(header.target().data(), header.target().size());
  return out;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Creating slot_ counts this connection among the open ones at once, refused connections
  // included, until the slot is destroyed.
  Session(tcp::socket socket, SharedState& shared, std::optional<std::string> refusal)
      : stream_(std::move(socket)),
        shared_(shared),
        connections_(shared.connections),
        slot_(std::make_shared<ConnectionSlot>(connections_)),
        refusal_(std::move(refusal)) {}
  // Removes any idle entry so the shared list never keeps an entry for a destroyed session.
  ~Session() { leaveIdle(); }

  void start() { readHeader(); }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Sends the answer of the current request, then reads the next one (or closes).
  void write(Response response) {
    // Held by a shared pointer captured in the completion handler, because async_write needs the
    // message to outlive this call.
    auto answer = std::make_shared<http::response<http::string_body>>();
    answer->version(11);
    answer->result(static_cast<unsigned>(response.status));
    if (!response.contentType.empty()) answer->set(http::field::content_type, response.contentType);
    for (auto& [name, value] : response.headers) answer->set(name, value);
    for (const auto& [name, value] : FRAME_HEADERS) answer->set(name, value);
    // Set before the body is dropped for HEAD, so a HEAD answer advertises the length the same GET
    // would send.
    answer->content_length(response.body.size());
    if (!head_) answer->body() = std::move(response.body);
    answer->keep_alive(keepAlive_);
    stream_.expires_after(WRITE_TIMEOUT);
    http::async_write(stream_, *answer,
                      [self = shared_from_this(), answer, then = std::move(response.afterSent)](
                          beast::error_code ec, size_t) {
                        // Posted even when the write failed, so a granted stop still happens if
                        // the client has gone; posting runs it after this handler returns.
                        if (then) asio::post(self->stream_.get_executor(), then);
                        if (ec) return self->close();
                        if (!self->keepAlive_) return self->lingerClose();
                        self->readHeader();
                      });
  }

  // Disables the timer and hands the raw socket and the slot to the stream client; the connection
  // stays counted while the stream lives, and the session is left with no socket.
  std::shared_ptr<EventClient> toEventStream() {
    stream_.expires_never();
    return startStreamClient(stream_.release_socket(), shared_.flushes, std::move(slot_));
  }

 private:
  void readHeader() {
    // A fresh parser for every request; buffer_ keeps any bytes already read past the previous
    // request.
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
    // Holds only a weak pointer, so the idle entry never keeps the session alive; the listener
    // moves the front entry out and calls it.
    idle.push_back([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->close();
    });
    // List iterators stay valid while other entries are added or removed, so this one can be
    // erased later.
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
    // Reached while reading the header when the declared Content-Length already exceeds the
    // parser's body limit.
    if (ec == http::error::body_limit) return tooLarge();  // a declared length over the limit
    if (ec) {
      // The client closed, went idle past IDLE_TIMEOUT, or the socket was closed: nothing to
      // answer.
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
    // The owner check made at accept time comes before the same-site check.
    if (refusal_) {
      keepAlive_ = false;
      return write(errorResponse(403, *refusal_));
    }
    if (auto refusal = shared_.sites.refusal(siteHeaders(header))) {
      keepAlive_ = false;  // the body, if any, is left unread
      return write(errorResponse(403, *refusal));
    }
    // Chunked bodies declare no length; those are bounded by the parser's body limit while
    // readBody runs.
    auto length = parser_->content_length();
    if (length && *length > MAX_BODY_BYTES) return tooLarge();
    if (parser_->is_done()) return dispatch();
    // The client waits for this interim line before sending its body, so it is written before the
    // body is read.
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
    // The connection ends after this answer, and lingerClose drains whatever body was left unread.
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
                              // Ends on end of stream, the LINGER_TIMEOUT timer firing, or more
                              // than LINGER_LIMIT bytes dropped.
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
  SharedState& shared_;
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

  void reply(Response response) override {
    // Only the first reply is written; later calls find session_ empty and do nothing.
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
    // An exchange that already replied or already started a stream cannot start one again.
    if (!session_) throw Error("the request was already answered");
    auto session = std::move(session_);
    session_.reset();
    return session->toEventStream();
  }

 private:
  std::shared_ptr<Session> session_;
};

void Session::dispatch() {
  // A handler may finish much later (for example off the loop), so no timer may close the
  // connection meanwhile.
  stream_.expires_never();
  auto& message = parser_->get();
  Request request;
  request.method = std::string(message.method_string());
  std::string_view target(message.target().data(), message.target().size());
  // Splits at the first '?': "/api/status?target=a" gives path "/api/status" and the query
  // "target=a".
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = parseQuery(target.substr(question + 1));
  request.contentType = std::string(message[http::field::content_type]);
  request.body = std::move(message.body());
  // The byte limit lets up to three bytes per code unit through; an ASCII body of 3 ×
  // MAX_BODY_CHARS bytes passes that limit but is refused here.
  if (text::utf16Length(request.body) > MAX_BODY_CHARS) return tooLarge();

  // The exchange holds the session, keeping it alive until the handler replies; a path no route
  // matches is served from uiDir as a static file.
  auto exchange = std::make_shared<SessionExchange>(shared_from_this());
  const Handler* handler = shared_.router.match(request);
  if (!handler) return exchange->reply(staticFile(shared_.uiDir, request.path));
  guarded(exchange, [&] { (*handler)(request, exchange); });
}

}  // namespace

void startSession(tcp::socket socket, SharedState& shared, std::optional<std::string> refusal) {
  // Must be created by make_shared, because every step takes shared_from_this.
  std::make_shared<Session>(std::move(socket), shared, std::move(refusal))->start();
}

}  // namespace vantle::dashboard
