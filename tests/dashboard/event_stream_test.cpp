// Event streams of the dashboard server, driven in-process through a test route: frames arrive in
// order as chunks and end cleanly; a client that stops reading is dropped (and reported closed)
// rather than buffered for without bound, while other requests keep being answered.
#include <gtest/gtest.h>

#include <atomic>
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
