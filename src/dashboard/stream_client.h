// Event-stream connections: chunked output written from a bounded queue, on the server's loop.
// A client that stops reading is dropped instead of buffered for without bound: one that holds
// more than EVENT_QUEUE_LIMIT unsent, or leaves a write unfinished for EVENT_WRITE_TIMEOUT, and,
// when all clients together hold more than EVENT_TOTAL_LIMIT, the one furthest behind first.
#pragma once
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "dashboard/http.h"

namespace vantle::dashboard {

class ConnectionSlot;  // session.h

inline constexpr size_t EVENT_QUEUE_LIMIT = 16 * 1024 * 1024;
inline constexpr size_t EVENT_TOTAL_LIMIT = 64 * 1024 * 1024;
inline constexpr std::chrono::seconds EVENT_WRITE_TIMEOUT{30};
// Event-stream clients whose output is written in one turn of the loop.
inline constexpr int FLUSH_SLICE = 8;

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

  explicit FlushQueue(boost::asio::io_context& loop) : loop_(loop) {}

  void add(std::weak_ptr<Member> member);
  void enroll(std::weak_ptr<Member> member) { members_.push_back(std::move(member)); }
  void hold(size_t bytes) { held_ += bytes; }
  void release(size_t bytes) { held_ -= std::min(held_, bytes); }
  // Drops the clients furthest behind until the output held for all fits the limit again.
  void enforce();

 private:
  void schedule();
  void run();

  boost::asio::io_context& loop_;
  std::deque<std::weak_ptr<Member>> waiting_;
  bool posted_ = false;
  std::vector<std::weak_ptr<Member>> members_;
  size_t held_ = 0;
};

// Turns a connection whose request was just read into an event stream: sends the 200 event-stream
// head (with FRAME_HEADERS) and watches the connection for the peer going away. `slot` is the
// connection's place among the open ones, held for as long as the stream is open.
std::shared_ptr<EventClient> startStreamClient(boost::asio::ip::tcp::socket socket, FlushQueue& flushes,
                                               std::shared_ptr<ConnectionSlot> slot);

}  // namespace vantle::dashboard
