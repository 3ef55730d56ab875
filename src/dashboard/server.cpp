#include "dashboard/server.h"

#include <boost/asio.hpp>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/digest.h"
#include "base/error.h"
#include "base/files.h"
#include "base/local_socket.h"
#include "base/process.h"
#include "dashboard/job_routes.h"
#include "dashboard/request.h"
#include "dashboard/routes.h"
#include "dashboard/session.h"
#include "dashboard/workers.h"

namespace vantle::dashboard {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

std::string portInUseMessage(int port) {
  return "Port " + std::to_string(port) +
         " is already in use. Another Vantle/Trelvo UI may still be running. Try 'vantle-ai ui --port " +
         std::to_string(port + 1) + "' or stop the existing process.";
}

}  // namespace

// Accepts connections, making room or turning them away when connections run short, and serves
// those of the user who runs the dashboard. (Not file-local: UiServer::Impl holds one.)
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(tcp::acceptor acceptor, SharedState& shared)
      : acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), shared_(shared) {}

  void accept() {
    acceptor_.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        self->admit(std::move(socket));
        return self->accept();
      }
      // Out of descriptors or a transient failure: try again shortly rather than spin.
      self->retry_.expires_after(100ms);
      self->retry_.async_wait([self](error_code wait) {
        if (!wait) self->accept();
      });
    });
  }

  void stop() {
    error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void admit(tcp::socket socket) {
    SharedState& shared = shared_;
    Connections& connections = *shared.connections;
    if (connections.open >= connections.limit) {
      // Make room by closing the connection that has waited longest for its next request; with none
      // waiting, the new connection is turned away.
      if (connections.idle.empty()) {
        error_code ignored;
        socket.close(ignored);
        return;
      }
      auto oldest = std::move(connections.idle.front());
      oldest();
    }
    // Only the user who runs the dashboard may use it: the peer's socket must be that user's.
    std::optional<std::string> refusal;
    auto user = net::loopbackPeerUser(static_cast<uintptr_t>(socket.native_handle()));
    if (!user)
      refusal = "Request refused: the user behind this connection cannot be determined";
    else if (*user != shared.owner)
      refusal = "Request refused: this dashboard belongs to another user";
    startSession(std::move(socket), shared, std::move(refusal));
  }

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  SharedState& shared_;
};

namespace {

// Compares without an early exit, so the time taken tells nothing about the secret.
bool sameSecret(const std::string& given, const std::string& secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i)
    diff |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

// POST /api/shutdown: the stop secret must match; running jobs are only stopped when asked to.
Response shutdownAnswer(const ServerContext& context, const std::string& secret, const Request& request,
                        const std::function<void()>& onStop) {
  Json body = readJsonBody(request);
  auto given = textMember(body, "secret");
  if (!given || !sameSecret(*given, secret)) return errorResponse(403, "Request refused: wrong stop secret");
  const size_t running = context.liveJobs ? context.liveJobs() : 0;
  const bool stopJobs = body.contains("stopJobs") && body.at("stopJobs") == true;
  if (running > 0 && !stopJobs) {
    return errorResponse(409, running == 1 ? "A job is still running." : "Jobs are still running.",
                         Json{{"running", running}});
  }
  Response response = jsonResponse(200, Json{{"stopping", true}, {"running", running}});
  response.afterSent = onStop;
  return response;
}

void addStopRoutes(Router& router, ServerContext& context, const std::string& secret,
                   std::function<void()> onStop) {
  router.add("GET", "/api/session", [secret](const Request&, std::shared_ptr<Exchange> exchange) {
    Response response = jsonResponse(200, Json{{"stopToken", secret}});
    response.headers.emplace_back("cache-control", "no-store");
    exchange->reply(std::move(response));
  });
  router.add("POST", "/api/shutdown",
             [&context, secret, onStop](const Request& request, std::shared_ptr<Exchange> exchange) {
               exchange->reply(shutdownAnswer(context, secret, request, onStop));
             });
}

// Raises the soft limit on open descriptors towards the hard one (idle browser connections must not
// starve job children and files), and gives the number of connections to serve at most: half of
// what may be open, and never more than MAX_CONNECTIONS.
size_t connectionLimit() {
  const auto limit = process::raiseOpenFileLimit(8192);
  if (!limit) return MAX_CONNECTIONS;
  return std::clamp<size_t>(*limit / 2, 16, MAX_CONNECTIONS);
}

void openBrowser(const std::string& url) {
  try {
    process::Options options;
    options.argv = browserCommand(url);
    pid_t pid = process::startDetached(options);
    std::thread([pid] { process::waitChild(pid); }).detach();
  } catch (...) {
    // No opener on this machine (a headless one): the server just serves.
  }
}

}  // namespace

struct UiServer::Impl {
  // Shared with the workers of offLoop: a worker that outlives the server still destroys what its
  // answer holds (timers, a request's socket) while their loop exists.
  std::shared_ptr<asio::io_context> loopOwner = std::make_shared<asio::io_context>(1);
  asio::io_context& loop = *loopOwner;
  SharedState shared{loop};
  std::shared_ptr<Listener> listener;
  WorkerPool workers{loopOwner};
  int port = 0;
  std::string url;
  bool stopping = false;
  std::string stopSecret;

  ~Impl() { workers.close(); }

  void stopServing() {
    listener->stop();
    loop.stop();
  }
  void prepareContext(const UiServerOptions& options);
  void addAllRoutes(const UiServerOptions& options);
};

// The context every route gets: the server's folder, the usage reader, the workers and the
// deliberate end of the server.
void UiServer::Impl::prepareContext(const UiServerOptions& options) {
  ServerContext& context = shared.context;
  context.cwd = files::absolutePath(options.cwd.empty() ? files::fromPath(std::filesystem::current_path())
                                                        : options.cwd);
  context.usageReader = options.usageReader;
  if (!context.usageReader) {
    context.usageReader = [](const config::Config& config, int64_t timeoutMs) {
      capacity::UsageReadOptions read;
      read.timeoutMs = timeoutMs;
      return capacity::readProviderUsage(config, read);
    };
  }
  context.offLoop = [pool = &workers](std::function<void()> work,
                                      std::function<void(std::exception_ptr)> done) {
    pool->submit(std::move(work), std::move(done));
  };
  context.shutdown = [impl = this] {
    asio::post(impl->loop, [impl] {
      if (impl->stopping) return;
      impl->stopping = true;
      // No new requests (and no new jobs) while the running ones are asked to stop.
      impl->listener->stop();
      auto stopLoop = [impl] { impl->loop.stop(); };
      if (impl->shared.context.stopJobs)
        impl->shared.context.stopJobs(stopLoop);
      else
        stopLoop();
    });
  };
}

void UiServer::Impl::addAllRoutes(const UiServerOptions& options) {
  Router& router = shared.router;
  ServerContext& context = shared.context;
  addRoutes(router, context);
  addJobRoutes(router, context, loop, options.jobProgram);
  stopSecret = options.stopSecret.empty() ? randomHex(32) : options.stopSecret;
  std::function<void()> onStop = options.onStop;
  if (!onStop) {
    onStop = [this] { stopServing(); };
  }
  addStopRoutes(router, context, stopSecret, std::move(onStop));
  if (options.extraRoutes) options.extraRoutes(router, context, loop);
}

UiServer::UiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UiServer::~UiServer() = default;
int UiServer::port() const {
  return impl_->port;
}
const std::string& UiServer::url() const {
  return impl_->url;
}
const std::string& UiServer::stopSecret() const {
  return impl_->stopSecret;
}
asio::io_context& UiServer::loop() {
  return impl_->loop;
}
void UiServer::run() {
  impl_->loop.run();
}
void UiServer::stop() {
  asio::post(impl_->loop, [impl = impl_.get()] { impl->stopServing(); });
}
void UiServer::shutdown() {
  impl_->shared.context.shutdown();
}

namespace {

tcp::acceptor openListener(asio::io_context& loop, const UiServerOptions& options) {
  tcp::acceptor acceptor(loop);
  try {
    tcp::endpoint endpoint(asio::ip::make_address(options.host), static_cast<unsigned short>(options.port));
    acceptor.open(endpoint.protocol());
    if (!net::prepareListener(static_cast<uintptr_t>(acceptor.native_handle())))
      throw Error("cannot set the options of the dashboard's listening socket");
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) throw Error(portInUseMessage(options.port));
    throw Error(e.code().message());
  }
  return acceptor;
}

}  // namespace

std::unique_ptr<UiServer> createUiServer(UiServerOptions options) {
  auto impl = std::make_unique<UiServer::Impl>();
  SharedState& shared = impl->shared;
  shared.uiDir = options.uiDir.empty() ? config::shippedDataDir() + "/ui" : options.uiDir;
  impl->prepareContext(options);
  impl->addAllRoutes(options);

  tcp::acceptor acceptor = openListener(impl->loop, options);
  shared.connections->limit = connectionLimit();
  impl->listener = std::make_shared<Listener>(std::move(acceptor), shared);
  impl->port = impl->listener->port();
  impl->url = "http://" + options.host + ":" + std::to_string(impl->port);
  shared.sites.allow(impl->port);
  impl->listener->accept();

  std::cout << "Vantle UI · " << impl->url << "\n"
            << "Forecast & approval · automatic intelligence routing\n"
            << "Local only · source code stays on this machine unless your selected coding provider sends "
               "context for inference."
            << std::endl;
  if (options.open) openBrowser(impl->url);
  return std::unique_ptr<UiServer>(new UiServer(std::move(impl)));
}

std::vector<std::string> browserCommand(const std::string& url) {
#if defined(__APPLE__)
  return {"open", url};
#elif defined(_WIN32)
  return {"rundll32.exe", "url.dll,FileProtocolHandler", url};
#else
  return {"xdg-open", url};
#endif
}

}  // namespace vantle::dashboard
