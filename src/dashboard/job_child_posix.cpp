/*
 * Runs a job child on POSIX systems and ties its output pipes and its exit to the asio loop.
 * start() launches the child through process::startPiped, gives its stdout and stderr descriptors
 * to two stream descriptors, and opens a pidfd when the kernel offers one. read() reads one chunk
 * at a time into a fixed buffer per stream. watchExit() waits on the pidfd or, lacking one, polls
 * every 50 ms, then reaps the child with waitpid. stop() sends SIGTERM and arms a timer that sends
 * SIGKILL unless the child has exited first, and close() cancels every pending wait.
 */
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>

#include "dashboard/job_child.h"

namespace asio = boost::asio;

namespace vantle::dashboard {

namespace {

// Returns a descriptor that turns readable when the process ends, or -1 with errno set. Where the
// headers define no syscall number it fails with ENOSYS, so the caller falls back to polling.
int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

struct JobChild::Impl {
  explicit Impl(asio::io_context& loop) : loop(loop), out(loop), err(loop), exitWatch(loop), exitPoll(loop) {}
  asio::io_context& loop;
  pid_t pid = -1;
  asio::posix::stream_descriptor out, err;
  asio::posix::stream_descriptor exitWatch;  // a pidfd that turns readable when the child ends
  asio::steady_timer exitPoll;               // where no pidfd can be had
  // Holds one 64 KiB buffer per stream (0 stdout, 1 stderr). Each read fills its stream's buffer
  // again, so a caller must use the view passed to ReadDone before it asks that stream for more.
  std::array<std::array<char, 65536>, 2> buffers{};
  std::unique_ptr<asio::steady_timer> killTimer;  // armed once the child was asked to stop
};

JobChild::JobChild(asio::io_context& loop) : impl_(std::make_shared<Impl>(loop)) {}
JobChild::~JobChild() = default;

void JobChild::start(const process::Options& options) {
  process::PipedChild piped = process::startPiped(options);
  impl_->pid = piped.pid;
  impl_->out.assign(piped.out);
  impl_->err.assign(piped.err);
  int pidfd = pidfdOpen(piped.pid);
  // Without a pidfd, exitWatch stays closed, which makes watchExit poll with exitPoll instead.
  if (pidfd >= 0) impl_->exitWatch.assign(pidfd);
}

void JobChild::read(int which, ReadDone done) {
  // Any value other than 0 selects stderr.
  auto& descriptor = which == 0 ? impl_->out : impl_->err;
  auto& buffer = impl_->buffers[which];
  descriptor.async_read_some(
      asio::buffer(buffer), [&buffer, done = std::move(done)](const boost::system::error_code& ec, size_t n) {
        // The view points into the stream's buffer and is n bytes long. It stays valid only until
        // the next read of that stream.
        done(ec, std::string_view(buffer.data(), n));
      });
}

void JobChild::closeStream(int which) {
  boost::system::error_code ignored;
  (which == 0 ? impl_->out : impl_->err).close(ignored);
}

void JobChild::watchExit(std::function<void()> done) {
  auto onWake = [this, done](const boost::system::error_code& ec) {
    // A cancelled wait, as after close(), ends the watch without recording an exit or calling
    // done.
    if (ec == asio::error::operation_aborted) return;
    int status = 0;
    pid_t r;
    // WNOHANG keeps the loop from blocking, and a call interrupted by a signal is retried.
    do r = ::waitpid(impl_->pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // Both the pidfd path and the timer path can land here while the child still runs. Each
    // re-arms itself through watchExit, so polling repeats every 50 ms until waitpid reaps the
    // child.
    if (r == 0) return watchExit(done);  // not yet (a spurious wake-up)
    exited = true;
    // A child ended by a signal, or a failed waitpid (r < 0), reports 1. A normal exit reports its
    // own status, e.g. exit(3) gives 3.
    exitCode = r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    boost::system::error_code ignored;
    impl_->exitWatch.close(ignored);
    done();
  };
  if (impl_->exitWatch.is_open())
    return impl_->exitWatch.async_wait(asio::posix::descriptor::wait_read, onWake);
  impl_->exitPoll.expires_after(std::chrono::milliseconds(50));
  impl_->exitPoll.async_wait(onWake);
}

bool JobChild::stop(int64_t killAfterMs) {
  // Only the first call signals the child. Later calls return false, so the kill deadline is never
  // reset.
  if (impl_->killTimer) return false;  // asked already
  ::kill(impl_->pid, SIGTERM);
  impl_->killTimer = std::make_unique<asio::steady_timer>(impl_->loop);
  impl_->killTimer->expires_after(std::chrono::milliseconds(killAfterMs));
  impl_->killTimer->async_wait([this](const boost::system::error_code& ec) {
    // A timer cancelled by close() carries an error code and so never kills. A child already
    // reaped is not signalled again.
    if (!ec && !exited) ::kill(impl_->pid, SIGKILL);
  });
  return true;
}

void JobChild::close() {
  boost::system::error_code ignored;
  // Closing cancels pending reads and the pidfd wait, whose handlers then see operation_aborted.
  for (auto* d : {&impl_->out, &impl_->err, &impl_->exitWatch}) d->close(ignored);
  impl_->exitPoll.cancel();
  if (impl_->killTimer) impl_->killTimer->cancel();
}

}  // namespace vantle::dashboard
