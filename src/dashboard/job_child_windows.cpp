// A job child on Windows. Anonymous pipes cannot be waited on by the event loop, so a helper thread
// per stream reads each pipe (blocking) and posts what it read to the loop, and one more waits for
// the process; the loop hands the data to the reader that asked for it. The helpers post only while
// the child is watched: close() (or the child's end) detaches them from the loop.
#include <io.h>
#include <windows.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "dashboard/job_child.h"

namespace asio = boost::asio;

namespace vantle::dashboard {

namespace {

// The link from the helper threads to the loop, cut when the child is no longer watched.
struct Poster {
  std::mutex mutex;
  asio::io_context* loop = nullptr;
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (loop) asio::post(*loop, std::move(work));
  }
  void cut() {
    std::lock_guard lock(mutex);
    loop = nullptr;
  }
};

struct Chunk {
  boost::system::error_code ec;
  std::string data;
};

}  // namespace

struct JobChild::Impl {
  explicit Impl(asio::io_context& loop) : loop(loop), poster(std::make_shared<Poster>()) {
    poster->loop = &loop;
  }
  asio::io_context& loop;
  std::shared_ptr<Poster> poster;
  pid_t pid = -1;
  std::array<std::deque<Chunk>, 2> queued;
  std::array<ReadDone, 2> waiting;
  std::array<bool, 2> closed{};
  std::unique_ptr<asio::steady_timer> killTimer;

  void arrive(int which, Chunk chunk) {
    if (closed[which]) return;
    if (auto done = std::move(waiting[which])) {
      waiting[which] = nullptr;
      return done(chunk.ec, chunk.data);
    }
    queued[which].push_back(std::move(chunk));
  }
};

JobChild::JobChild(asio::io_context& loop) : impl_(std::make_shared<Impl>(loop)) {}

JobChild::~JobChild() {
  impl_->poster->cut();
}

void JobChild::start(const process::Options& options) {
  process::PipedChild piped = process::startPiped(options);
  impl_->pid = piped.pid;
  std::weak_ptr<Impl> weak = impl_;
  for (int which : {0, 1}) {
    const int fd = which == 0 ? piped.out : piped.err;
    std::thread([fd, which, weak, poster = impl_->poster] {
      HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
      std::string buf(65536, '\0');
      while (true) {
        DWORD n = 0;
        const bool ok = ::ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0;
        Chunk chunk;
        if (ok)
          chunk.data.assign(buf.data(), n);
        else
          chunk.ec = asio::error::eof;
        poster->post([weak, which, chunk = std::move(chunk)]() mutable {
          if (auto impl = weak.lock()) impl->arrive(which, std::move(chunk));
        });
        if (!ok) break;
      }
      _close(fd);
    }).detach();
  }
}

void JobChild::read(int which, ReadDone done) {
  auto& queue = impl_->queued[which];
  if (queue.empty()) {
    impl_->waiting[which] = std::move(done);
    return;
  }
  Chunk chunk = std::move(queue.front());
  queue.pop_front();
  asio::post(impl_->loop, [done = std::move(done), chunk = std::move(chunk)] { done(chunk.ec, chunk.data); });
}

void JobChild::closeStream(int which) {
  impl_->closed[which] = true;
  impl_->waiting[which] = nullptr;
  impl_->queued[which].clear();
}

void JobChild::watchExit(std::function<void()> done) {
  std::thread([pid = impl_->pid, this, done = std::move(done), poster = impl_->poster] {
    const int code = process::waitChild(pid);
    poster->post([this, code, done] {
      exited = true;
      exitCode = code;
      done();
    });
  }).detach();
}

bool JobChild::stop(int64_t killAfterMs) {
  if (impl_->killTimer) return false;
  process::askToStop(impl_->pid);
  impl_->killTimer = std::make_unique<asio::steady_timer>(impl_->loop);
  impl_->killTimer->expires_after(std::chrono::milliseconds(killAfterMs));
  impl_->killTimer->async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !exited) process::killChild(impl_->pid);
  });
  return true;
}

void JobChild::close() {
  for (int which : {0, 1}) closeStream(which);
  if (impl_->killTimer) impl_->killTimer->cancel();
}

}  // namespace vantle::dashboard
