/*
 * Runs blocking work on detached threads that share one reference-counted State with the pool, so
 * a worker can outlive the WorkerPool object. submit() queues a wait and starts a thread only when
 * idle workers cannot cover the queue and fewer than limit exist. Each worker takes the oldest
 * wait, runs it outside the lock and posts its done to the loop. close() sets closed, clears loop
 * so nothing more is posted, and wakes every worker so idle ones exit.
 */
#include "dashboard/workers.h"

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vantle::dashboard {

struct WorkerPool::State {
  struct Wait {
    std::function<void()> work;
    std::function<void(std::exception_ptr)> done;
  };

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Wait> waits;
  // owner lets a worker keep the io_context alive while it runs a wait; loop is the raw pointer
  // used for posting under the mutex.
  std::weak_ptr<boost::asio::io_context> owner;
  boost::asio::io_context* loop = nullptr;  // null once closed: results are no longer posted
  size_t limit = WORKER_LIMIT;
  size_t threads = 0;
  size_t idle = 0;
  bool closed = false;
};

namespace {

// Runs one wait and posts its completion; the completion's captures go before the loop's share.
void runWait(WorkerPool::State& state, WorkerPool::State::Wait wait,
             std::shared_ptr<boost::asio::io_context> keep) {
  std::exception_ptr error;
  try {
    wait.work();
  } catch (...) {
    error = std::current_exception();
  }
  // work's captures are destroyed here, outside the lock, before the completion is posted.
  wait.work = nullptr;
  {
    std::lock_guard lock(state.mutex);
    // loop is tested under the mutex, so a concurrent close() cannot clear it between the test and
    // the post.
    if (state.loop) boost::asio::post(*state.loop, [done = std::move(wait.done), error] { done(error); });
  }
  // done is cleared before keep is reset, so when nothing was posted its captures are destroyed
  // while the loop still exists.
  wait.done = nullptr;
  keep.reset();
}

void workerLoop(std::shared_ptr<WorkerPool::State> state) {
  for (;;) {
    WorkerPool::State::Wait wait;
    std::shared_ptr<boost::asio::io_context> keep;
    {
      std::unique_lock lock(state->mutex);
      ++state->idle;
      // The worker exits only when it wakes to an empty queue; close() empties the queue and
      // submit() refuses new waits after it.
      state->wake.wait(lock, [&] { return state->closed || !state->waits.empty(); });
      --state->idle;
      if (state->waits.empty()) {
        --state->threads;
        return;
      }
      wait = std::move(state->waits.front());
      state->waits.pop_front();
      keep = state->owner.lock();
    }
    runWait(*state, std::move(wait), std::move(keep));
  }
}

}  // namespace

WorkerPool::WorkerPool(std::weak_ptr<boost::asio::io_context> loop, size_t limit)
    : state_(std::make_shared<State>()) {
  state_->owner = loop;
  state_->loop = loop.lock().get();
  state_->limit = limit;
}

WorkerPool::~WorkerPool() {
  close();
}

void WorkerPool::submit(std::function<void()> work, std::function<void(std::exception_ptr)> done) {
  State::Wait wait{std::move(work), std::move(done)};
  std::unique_lock lock(state_->mutex);
  if (state_->closed) {
    lock.unlock();
    return;  // the wait is dropped here, its captures with it
  }
  // Every idle worker may already be claimed by a wait in the queue.
  if (state_->idle <= state_->waits.size() && state_->threads < state_->limit) {
    std::thread(workerLoop, state_).detach();
    ++state_->threads;
  }
  state_->waits.push_back(std::move(wait));
  lock.unlock();
  state_->wake.notify_one();
}

void WorkerPool::close() {
  std::deque<State::Wait> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->loop = nullptr;
    // The dropped waits are moved out under the lock and destroyed when close() returns, on the
    // caller's thread, after the workers are woken.
    dropped.swap(state_->waits);
  }
  state_->wake.notify_all();
}

}  // namespace vantle::dashboard
