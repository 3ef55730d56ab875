// The worker threads behind ServerContext::offLoop: the waits that must not hold the server's loop
// (usage reads, the forecast's scout turn, the folder picker, hand-off writing) run here, at most
// WORKER_LIMIT at once; more wait their turn, oldest first. Threads are made as work needs them and
// stay for the next wait until the pool closes.
//
// Shutdown: a wait's result is posted to the loop only while the pool is open. A worker holds a
// share of the loop only while it runs a wait, and releases that wait's completion (which may hold
// timers, a request's socket) before it releases the loop, so a worker that outlives the server
// still destroys them while their loop exists. Waits not yet started when the pool closes are
// dropped by close(), on its caller's thread.
#pragma once
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace vantle::dashboard {

inline constexpr size_t WORKER_LIMIT = 16;

class WorkerPool {
 public:
  explicit WorkerPool(std::weak_ptr<boost::asio::io_context> loop, size_t limit = WORKER_LIMIT);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a worker, then `done` on the loop with the exception `work` threw (null on
  // success). Throws when no worker can be started.
  void submit(std::function<void()> work, std::function<void(std::exception_ptr)> done);
  // No more results reach the loop; waits not yet started are dropped and idle workers end.
  void close();

  struct State;  // shared with the workers (workers.cpp)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantle::dashboard
