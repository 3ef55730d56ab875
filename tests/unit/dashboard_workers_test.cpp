// The worker pool behind the dashboard's waits, on a real loop: no more waits run at once than the
// limit and every one ends on the loop; a closed pool drops the waits it had not started and posts
// nothing more, and a wait still running then releases its completion while its loop exists.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "dashboard/workers.h"

namespace vantle::dashboard {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `condition` holds, running the loop meanwhile when one is given.
bool eventually(const std::function<bool()>& condition, boost::asio::io_context* loop = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (loop) {
      loop->restart();
      loop->run_for(5ms);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return true;
}

// A wait that blocks until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

TEST(DashboardWorkers, NoMoreWaitsRunAtOnceThanTheLimitAndEachEndsOnTheLoop) {
  auto loop = std::make_shared<boost::asio::io_context>(1);
  WorkerPool pool(loop, 2);
  Gate gate;
  std::atomic<int> running{0}, peak{0};
  int done = 0, failed = 0;  // on the loop only
  const auto loopThread = std::this_thread::get_id();
  for (int i = 0; i < 6; ++i) {
    pool.submit(
        [&, i] {
          const int now = ++running;
          for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
          }
          gate.wait();
          --running;
          if (i == 0) throw std::runtime_error("failed wait");
        },
        [&, loopThread](std::exception_ptr error) {
          EXPECT_EQ(std::this_thread::get_id(), loopThread);
          ++done;
          if (error) ++failed;
        });
  }
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  gate.release();
  ASSERT_TRUE(eventually([&] { return done == 6; }, loop.get()));
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(failed, 1);  // what a wait throws is handed to its completion
}

TEST(DashboardWorkers, AClosedPoolDropsWhatWaitsAndReleasesARunningWaitBeforeItsLoop) {
  auto loop = std::make_shared<boost::asio::io_context>(1);
  std::weak_ptr<boost::asio::io_context> weakLoop = loop;
  auto pool = std::make_unique<WorkerPool>(loop, 1);
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<int> dropped{0}, completions{0};
  std::atomic<bool> loopAliveAtRelease{false};
  // Stands for what a completion holds (a request's socket, timers): it must go while the loop lives.
  struct Held {
    explicit Held(std::function<void()> onRelease) : onRelease(std::move(onRelease)) {}
    ~Held() { onRelease(); }
    std::function<void()> onRelease;
  };
  auto running = std::make_shared<Held>([&] { loopAliveAtRelease = !weakLoop.expired(); });
  pool->submit(
      [&] {
        started = true;
        gate.wait();
      },
      [&, running](std::exception_ptr) { ++completions; });
  running.reset();
  for (int i = 0; i < 3; ++i) {
    auto queued = std::make_shared<Held>([&] { ++dropped; });
    pool->submit([] {}, [&, queued](std::exception_ptr) { ++completions; });
  }
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  pool->close();
  EXPECT_EQ(dropped, 3);  // at once, on the closing thread
  pool.reset();
  // The server's share of the loop goes; the running wait keeps it alive until its completion is gone.
  loop.reset();
  gate.release();
  ASSERT_TRUE(eventually([&] { return weakLoop.expired(); }));
  EXPECT_TRUE(loopAliveAtRelease);
  EXPECT_EQ(completions, 0);
}

}  // namespace
}  // namespace vantle::dashboard
