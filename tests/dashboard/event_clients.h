// An in-memory event-stream client and a loop driver for job-runner tests: frames are kept as
// they were sent, and the client can go away as a browser tab would.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "dashboard/http.h"

namespace vantle::testing {

class MemoryClient : public dashboard::EventClient {
 public:
  void send(std::string frame) override {
    if (open_) frames += frame;
  }
  void end() override { close(); }
  bool isOpen() const override { return open_; }
  void onClose(std::function<void()> callback) override { onClose_ = std::move(callback); }

  // The peer goes away.
  void close() {
    if (!open_) return;
    open_ = false;
    ended = true;
    if (onClose_) onClose_();
  }
  // Every event received so far, parsed; a frame that is not exactly "data: {json}\n\n" fails.
  std::vector<Json> events() const {
    std::vector<Json> out;
    size_t pos = 0;
    while (pos < frames.size()) {
      size_t end = frames.find("\n\n", pos);
      if (end == std::string::npos || !text::startsWith(std::string_view(frames).substr(pos), "data: ")) {
        ADD_FAILURE() << "malformed frame at " << pos << ": " << frames.substr(pos, 200);
        break;
      }
      out.push_back(json::parse(std::string_view(frames).substr(pos + 6, end - pos - 6)));
      pos = end + 2;
    }
    return out;
  }
  std::vector<Json> ofKind(const std::string& kind) const {
    std::vector<Json> out;
    for (auto& e : events())
      if (e["kind"] == kind) out.push_back(e);
    return out;
  }

  std::string frames;
  bool ended = false;

 private:
  bool open_ = true;
  std::function<void()> onClose_;
};

// Runs the loop until `done` holds or the time-out passes; false on time-out.
inline bool runUntil(boost::asio::io_context& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (loop.stopped()) loop.restart();
    if (loop.run_one_for(std::chrono::milliseconds(50)) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantle::testing
