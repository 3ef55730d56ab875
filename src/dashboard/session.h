// The dashboard's HTTP/1.1 connections over Boost.Beast, on the server's loop: a connection reads
// requests one after another (kept alive while the client asks for it), checks each against the
// same-site policy, hands it to the routes (or the static files) and writes the answer; a route may
// turn the connection into an event stream instead. Requests are bounded (HEADER_LIMIT, bodies of
// MAX_BODY_CHARS) and timed (IDLE_TIMEOUT, BODY_TIMEOUT, WRITE_TIMEOUT); open connections are
// counted, and when they run short the one idle longest is closed to make room.
#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "base/local_socket.h"
#include "dashboard/http.h"
#include "dashboard/same_site.h"
#include "dashboard/stream_client.h"

namespace vantle::dashboard {

// Open connections at most (requests and event streams), and never more than a share of the
// descriptors this process may open: the rest are for job children, Git and files.
inline constexpr size_t MAX_CONNECTIONS = 512;

// The open connections (sessions and event streams). Shared with every connection, which may
// outlive the server's other state while the loop is torn down.
struct Connections {
  size_t open = 0;
  size_t limit = MAX_CONNECTIONS;
  // Sessions waiting for their next request, oldest first: closed first when connections run short.
  std::list<std::function<void()>> idle;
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

// What every connection shares: the loop, the routes, the context and the same-site rules.
struct SharedState {
  boost::asio::io_context& loop;
  FlushQueue flushes{loop};
  Router router;
  ServerContext context;
  std::string uiDir;
  SameSitePolicy sites;
  std::string owner = net::currentUser();  // the only user whose connections are served
  std::shared_ptr<Connections> connections = std::make_shared<Connections>();

  explicit SharedState(boost::asio::io_context& loop) : loop(loop) {}
};

// Serves an accepted connection until it closes. `refusal`: the 403 message every request of this
// connection gets instead (a connection of another user).
void startSession(boost::asio::ip::tcp::socket socket, SharedState& shared,
                  std::optional<std::string> refusal = std::nullopt);

}  // namespace vantle::dashboard
