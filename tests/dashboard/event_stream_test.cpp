// Event streams of the dashboard server, driven in-process through a test route: frames arrive in
// order as chunks and end cleanly; a client that stops reading is dropped (and reported closed)
// rather than buffered for without bound, while other requests keep being answered.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "../support/http_client.h"
#include "base/files.h"
#include "base/time.h"
#include "dashboard/http.h"
#include "dashboard/server.h"

namespace vantle::testing {
namespace {

using dashboard::EventClient;
using dashboard::Exchange;
using dashboard::Request;
using dashboard::Router;
using dashboard::ServerContext;

bool eventually(const std::function<bool()>& condition, int64_t timeoutMs = 60000) {
  const int64_t deadline = timeutil::nowMillis() + timeoutMs;
  while (!condition()) {
    if (timeutil::nowMillis() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::UiServerOptions options;
    options.port = 0;
    options.open = false;
    options.cwd = tmp.path();
    options.extraRoutes = [this](Router& router, ServerContext& context, boost::asio::io_context&) {
      context_ = &context;
      router.add("GET", "/test/three", [this](const Request&, std::shared_ptr<Exchange> exchange) {
        auto client = exchange->startEventStream();
        client->onClose([this] { ++closes; });
        for (int i = 1; i <= 3; ++i) client->send("data: {\"n\":" + std::to_string(i) + "}\n\n");
        client->end();
      });
      router.add("GET", "/test/flood", [this](const Request&, std::shared_ptr<Exchange> exchange) {
        flooded = exchange->startEventStream();
        flooded->onClose([this] { ++closes; });
        pump();
      });
      for (const char* path : {"/test/fan", "/test/fan-reader"}) {
        const bool reader = std::string(path) == "/test/fan-reader";
        router.add("GET", path, [this, reader](const Request&, std::shared_ptr<Exchange> exchange) {
          fans.push_back({exchange->startEventStream(), reader});
          ++fanCount;
        });
      }
      router.add("GET", "/test/hold", [this](const Request&, std::shared_ptr<Exchange> exchange) {
        held = exchange->startEventStream();
        held->onClose([this] { ++closes; });
      });
    };
    server = dashboard::createUiServer(options);
    loop = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    server->stop();
    loop.join();
  }

  // 64 KiB every few milliseconds while the flooded client is open (sends happen on the loop).
  void pump() {
    if (!flooded || !flooded->isOpen()) return;
    flooded->send("data: " + std::string(64 * 1024, 'x') + "\n\n");
    ++sent;
    context_->offLoop([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); },
                      [this](std::exception_ptr) { pump(); });
  }

  HttpResponse get(const std::string& target) { return httpRequest(server->port(), "GET", target); }

  files::TempDir tmp;
  std::unique_ptr<dashboard::UiServer> server;
  std::thread loop;
  ServerContext* context_ = nullptr;
  std::shared_ptr<EventClient> flooded, held;
  struct Fan {
    std::shared_ptr<EventClient> client;
    bool reader;
  };
  std::vector<Fan> fans;  // used on the loop only
  std::atomic<int> fanCount{0};
  std::atomic<int> closes{0};
  std::atomic<int> sent{0};
};

TEST_F(EventStreamTest, FramesArriveInOrderAndTheStreamEnds) {
  auto response = get("/test/three");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  EXPECT_EQ(response.header("cache-control"), "no-cache");
  EXPECT_EQ(response.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: {\"n\":3}\n\n");
  EXPECT_TRUE(eventually([&] { return closes == 1; }));
}

TEST_F(EventStreamTest, ClientThatStopsReadingIsDroppedWhileOthersAreServed) {
  HttpConnection stalled(server->port());
  stalled.sendRequest("GET", "/test/flood", "", {}, true);
  // Never read: the socket buffers fill, the queue reaches its bound and the client is dropped.
  ASSERT_TRUE(eventually([&] { return closes == 1; }, 120000)) << "sent " << sent;
  EXPECT_FALSE(flooded->isOpen());
  EXPECT_EQ(get("/nothing-here").status, 404);
}

// The peak resident size of this process, in KiB.
long peakKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Forty clients that stop reading, each sent less than its own limit: together they would hold
// hundreds of megabytes; the server drops the clients furthest behind to stay within its total bound,
// while a client that reads gets every frame and the end of the stream.
TEST_F(EventStreamTest, StalledClientsUnderAFloodStayWithinOneBoundTogether) {
  constexpr int STALLED = 40;
  constexpr int ROUNDS = 224;  // 14 MiB of 64 KiB frames for each client
  const std::string frame = "data: " + std::string(64 * 1024, 'x') + "\n\n";
  std::atomic<size_t> readerBytes{0};
  std::atomic<bool> readerEnded{false};
  std::thread reader([&] {
    HttpConnection c(server->port());
    c.sendRequest("GET", "/test/fan-reader", "", {}, true);
    HttpResponse head;
    if (!c.readHead(head, 30000)) return;
    std::string body;
    while (c.readBody(body, 60000)) {
      readerBytes += body.size();
      body.clear();
    }
    readerEnded = c.ended();
  });
  ASSERT_TRUE(eventually([&] { return fanCount == 1; }));
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < STALLED; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(server->port()));
    stalled.back()->sendRequest("GET", "/test/fan", "", {}, true);
  }
  ASSERT_TRUE(eventually([&] { return fanCount == STALLED + 1; }));
  const long before = peakKb();

  std::atomic<int> dropped{-1};
  std::atomic<bool> readerOpen{false};
  std::function<void(int)> round = [&](int n) {
    for (auto& fan : fans)
      if (fan.client->isOpen()) fan.client->send(frame);
    if (n + 1 < ROUNDS) {
      // The next round on a later turn of the loop, so writes go on in between.
      context_->offLoop([] {}, [&, n](std::exception_ptr) { round(n + 1); });
      return;
    }
    int count = 0;
    for (auto& fan : fans) {
      if (fan.reader)
        readerOpen = fan.client->isOpen();
      else if (!fan.client->isOpen())
        ++count;
      fan.client->end();
    }
    dropped = count;
  };
  context_->offLoop([] {}, [&](std::exception_ptr) { round(0); });
  ASSERT_TRUE(eventually([&] { return dropped >= 0; }, 120000));
  reader.join();

  EXPECT_GT(dropped, 0);
  EXPECT_TRUE(readerOpen);
  EXPECT_TRUE(readerEnded);
  EXPECT_EQ(readerBytes, size_t{ROUNDS} * frame.size());
  // Without the shared bound the stalled clients alone would hold about 40 x 10 MiB here. (Under
  // AddressSanitizer freed blocks wait in its quarantine, so the peak says nothing there.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peakKb() - before, 200 * 1024) << "KiB held at the peak";
#else
  (void)before;
#endif
}

TEST_F(EventStreamTest, PeerGoingAwayIsReported) {
  {
    HttpConnection connection(server->port());
    connection.sendRequest("GET", "/test/hold", "", {}, true);
    HttpResponse head;
    ASSERT_TRUE(connection.readHead(head, 30000));
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
  }
  EXPECT_TRUE(eventually([&] { return closes == 1; }));
}

}  // namespace
}  // namespace vantle::testing
