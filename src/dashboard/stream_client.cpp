/*
 * Streams server-sent events over chunked HTTP. Each client builds output in a pending string, and
 * a single write at a time moves it into an in-flight string. A FlushQueue spreads those flushes
 * over turns of the loop, FLUSH_SLICE clients per posted run. It also keeps one byte account for
 * all clients: each client raises it with hold() as output is queued and lowers it with release()
 * when a write completes or the connection closes. Every way out, whether a read error, a write
 * error, the write timer, a limit or a drained end(), goes through closeNow(), which then posts
 * the close callbacks.
 */
#include "dashboard/stream_client.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <functional>
#include <string>

#include "dashboard/same_site.h"

namespace vantle::dashboard {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Only one run is ever posted at a time; a member added while a run is pending waits for that run,
// or for the next slice it schedules.
void FlushQueue::add(std::weak_ptr<Member> member) {
  waiting_.push_back(std::move(member));
  if (!posted_) schedule();
}

// Each pass rebuilds members_ from the live entries, discarding expired weak pointers, then drops
// the member holding the most bytes. With members holding 40, 20 and 10 MiB (70 over the 64 MiB
// limit), the 40 MiB one is chosen; drop() releases its pending bytes from the account.
void FlushQueue::enforce() {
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

// posted_ marks a run already on the loop's queue, so add() does not post a second one.
void FlushQueue::schedule() {
  posted_ = true;
  asio::post(loop_, [this] { run(); });
}

// posted_ is cleared before the slice begins. At most FLUSH_SLICE members are flushed per turn, so
// twenty waiting clients take three turns (8, 8, 4), and other handlers run between them. Expired
// members are popped without any work.
void FlushQueue::run() {
  posted_ = false;
  for (int i = 0; i < FLUSH_SLICE && !waiting_.empty(); ++i) {
    auto member = waiting_.front().lock();
    waiting_.pop_front();
    if (member) member->flushQueued();
  }
  if (!waiting_.empty()) schedule();
}

namespace {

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

  // The response head becomes the first pending output and is counted in the shared account before
  // the client enrolls, so the first flush writes it. watch() starts the read that notices the
  // peer going away.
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

  // Each frame becomes one chunk: its length in hex, CRLF, the bytes, CRLF; a 300-byte frame gets
  // the prefix "12c\r\n". Empty frames are skipped, because a zero-length chunk would end the
  // body.
  void send(std::string frame) override {
    if (!open_ || ending_ || frame.empty()) return;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    const size_t before = pending_.size();
    pending_ += size;
    pending_ += frame;
    pending_ += "\r\n";
    flushes_.hold(pending_.size() - before);
    // Past the per-client limit the client is closed instead of buffering further, and closeNow()
    // releases the bytes just held.
    if (pending_.size() > EVENT_QUEUE_LIMIT) return closeNow();
    // enforce() may close this very client, which is why open_ is checked again after it.
    flushes_.enforce();
    if (!open_) return;
    // A write in flight picks the new output up when it completes.
    if (!writing_ && !queued_) {
      // queued_ keeps a client from sitting in the waiting queue twice.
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

  // The terminating zero-length chunk is five bytes, held like any other output. Once it is
  // written, flush() finds pending_ empty with ending_ set and closes.
  void end() override {
    if (!open_ || ending_) return;
    ending_ = true;
    pending_ += "0\r\n\r\n";
    flushes_.hold(5);
    flush();
  }

  bool isOpen() const override { return open_ && !ending_; }

  // A callback registered after close still runs, but it is posted to the loop rather than called
  // inline.
  void onClose(std::function<void()> callback) override {
    if (!open_) {
      asio::post(socket_.get_executor(), std::move(callback));
      return;
    }
    callbacks_.push_back(std::move(callback));
  }

 private:
  // The read re-arms itself after each completion, so any error, including the peer closing, ends
  // the stream.
  void watch() {
    socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->watch();  // anything the client sends on a stream is ignored
    });
  }

  // Only one async_write is outstanding at a time. pending_ is swapped into inFlight_, so frames
  // sent meanwhile build up in a fresh pending_.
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
    // The timer holds only a weak pointer, so a pending wait does not keep the client alive. It
    // closes the client when the write outlasts EVENT_WRITE_TIMEOUT.
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeNow();
    });
    // The completion's strong reference keeps the client and inFlight_ alive until the write
    // returns. It then releases the written bytes and calls flush() again for output that arrived
    // meanwhile.
    asio::async_write(socket_, asio::buffer(inFlight_), [self = shared_from_this()](error_code ec, size_t) {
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

  // The open_ check makes repeated calls harmless. Resetting slot_ gives up this connection's
  // place among the open ones.
  void closeNow() {
    if (!open_) return;
    open_ = false;
    error_code ignored;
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

}  // namespace

std::shared_ptr<EventClient> startStreamClient(tcp::socket socket, FlushQueue& flushes,
                                               std::shared_ptr<ConnectionSlot> slot) {
  auto client = std::make_shared<StreamClient>(std::move(socket), flushes, std::move(slot));
  client->begin();
  return client;
}

}  // namespace vantle::dashboard
