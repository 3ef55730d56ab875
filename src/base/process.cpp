// What the process module's two systems share: the stop requests (StopCatcher) and reading a
// child's output line by line from the buffers each system's fill() keeps.
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include "base/process.h"
#include "base/process_stops.h"
#include "base/time.h"

namespace vantle::process {

namespace stops {

// The signal of the stop request under way, 0 while there is none.
std::atomic<int> requested{0};

namespace {
std::mutex catcherMutex;
std::vector<std::function<void(int)>>& catchers() {
  static std::vector<std::function<void(int)>> list;
  return list;
}
}  // namespace

bool catching() {
  std::lock_guard lock(catcherMutex);
  return !catchers().empty();
}

void notifyCatchers(int sig) {
  std::vector<std::function<void(int)>> callbacks;
  {
    std::lock_guard lock(catcherMutex);
    // The list is copied under the lock and called outside it, so a callback may create or end a
    // StopCatcher without deadlocking.
    callbacks = catchers();
  }
  for (auto& callback : callbacks)
    if (callback) callback(sig);
}

}  // namespace stops

StopCatcher::StopCatcher(std::function<void(int)> onStop) {
  std::lock_guard lock(stops::catcherMutex);
  stops::catchers().push_back(std::move(onStop));
}

StopCatcher::~StopCatcher() {
  std::lock_guard lock(stops::catcherMutex);
  // This drops the most recently added callback, so catchers must end in reverse order of creation
  // for each to remove its own.
  if (!stops::catchers().empty()) stops::catchers().pop_back();
}

int stopRequested() {
  return stops::requested.load();
}

Child::Status Child::nextLine(int64_t deadlineMs, std::string& line, Stream& stream) {
  while (true) {
    // Stdout is checked before stderr in each round, so when both hold a line, the stdout one
    // comes first.
    for (auto [buf, eof, s] :
         {std::tuple{&outBuf_, outEof_, Stream::Out}, std::tuple{&errBuf_, errEof_, Stream::Err}}) {
      size_t nl = buf->find('\n');
      if (nl != std::string::npos || (eof && !buf->empty())) {
        size_t len = nl == std::string::npos ? buf->size() : nl;
        line = buf->substr(0, len);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Removes the line and its newline; a final unterminated line leaves the buffer empty.
        buf->erase(0, nl == std::string::npos ? len : len + 1);
        stream = s;
        return Status::Line;
      }
    }
    if (outEof_ && errEof_) return Status::Eof;
    if (timeutil::nowMillis() >= deadlineMs) return Status::Timeout;
    // Reads what arrives before the deadline into the buffers, then the loop looks for a line
    // again.
    fill(deadlineMs);
  }
}

}  // namespace vantle::process
