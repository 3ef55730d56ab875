#include "startup.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "bundle.h"
#include "platform.h"
#include "probe.h"
#include "settings/orders.h"

namespace vantle::launcher {

namespace {

constexpr const char* CAPTION = "Vantle";
// How long a starting dashboard has to record where it listens before the next start may probe.
constexpr int64_t RECORD_WAIT_MS = 20000;
constexpr size_t RECORD_LIMIT = 64 * 1024;

std::string envName(const std::string& entry, bool caseSensitive) {
  // Windows keeps each drive's working folder under a name that starts with "=" ("=C:=C:\\work").
  std::string name = entry.substr(0, entry.find('=', 1));
  if (!caseSensitive)
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  // The launcher has one thread, so the shared result of std::gmtime is safe to use.
  const std::tm* utc = std::gmtime(&now);
  char text[32];
  if (!utc || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc)) return "?";
  return text;
}

void logLine(const std::string& message) {
  if (std::string log = logPath(); !log.empty())
    platform::appendToFile(log, "[" + timestamp() + "] vantle-launcher: " + message + "\n");
}

// Tells the user: on stderr, in the log, and in a dialog when the desktop offers one.
void report(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  logLine(message);
  platform::showError(CAPTION, message);
}

// An `app` folder beside the launcher, used only when it and its program are this user's and
// nobody else may change them (a launcher copied into a shared folder must not run what another
// user put beside it).
std::string chooseAppRoot() {
  std::string beside = platform::executableDir() + platform::SEPARATOR + "app";
  if (!platform::isFile(markerPath(beside))) return {};
  std::string bin = beside + platform::SEPARATOR + "bin";
  if (!platform::isOwnFolder(beside) || !platform::isOwnFolder(bin) ||
      !platform::isOwnFile(markerPath(beside))) {
    logLine("ignored " + beside + ": it is not this user's alone");
    return {};
  }
  return beside;
}

struct Recorded {
  int port = 0;
  int pid = 0;
};

// The dashboard named by this user's private record file, when the file is trustworthy and names
// this user, this version and a process that lives.
std::optional<Recorded> readRecord() {
  std::string folder = vantleFolder();
  if (folder.empty() || !platform::isOwnFolder(folder)) return std::nullopt;
  auto text = platform::readOwnFile(folder + platform::SEPARATOR + "dashboard.json", RECORD_LIMIT, true);
  if (!text) return std::nullopt;
  auto body = nlohmann::json::parse(*text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto port = body.find("port");
  auto pid = body.find("pid");
  auto uid = body.find("uid");
  auto version = body.find("version");
  auto address = body.find("address");
  if (port == body.end() || !port->is_number_integer() || pid == body.end() || !pid->is_number_integer() ||
      uid == body.end() || !uid->is_number_unsigned() || version == body.end() || !version->is_string() ||
      address == body.end() || !address->is_string())
    return std::nullopt;
  Recorded r{port->get<int>(), pid->get<int>()};
  if (uid->get<unsigned>() != platform::userId() || version->get<std::string>() != config::VERSION ||
      address->get<std::string>() != "127.0.0.1" || r.port <= 0 || r.port > 65535 ||
      !platform::processAlive(r.pid))
    return std::nullopt;
  return r;
}

std::string address(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The recorded dashboard first, then the usual port.
std::optional<std::string> runningDashboard(int port) {
  if (auto recorded = readRecord(); recorded && vantleServerAlive(recorded->port))
    return address(recorded->port);
  if (vantleServerAlive(port)) return address(port);
  return std::nullopt;
}

void openOrShow(const std::string& url) {
  if (platform::canOpenUrls()) return platform::openUrl(url);
  platform::showInfo(CAPTION, "Vantle is running. Open this address in your browser:\n\n" + url);
}

// What a run under the lock leaves for the user once the lock is released.
struct Outcome {
  std::string error;  // shown as an error
  std::string open;   // an address to open (or show)
};

Outcome startDashboard(const std::string& root, bool unpacked, int port) {
  Outcome outcome;
  platform::DetachedStart start;
  start.argv = {markerPath(root), "ui", "--port", portInUse(port) ? "0" : std::to_string(port)};
  // Without a home folder to work in, the dashboard works in the launcher's own folder.
  if (std::string home = platform::homeFolder(); platform::isFolder(home)) start.cwd = home;
  std::vector<std::string> env = platform::environment();
  if (std::string codex = findCodex(); !codex.empty()) env.push_back("TRELVO_CODEX_BIN=" + codex);
  start.envList = mergeEnvironment(env, platform::ENV_NAMES_CASE_SENSITIVE);
  start.logPath = logPath();
  int pid = -1;
  try {
    pid = platform::startDetached(start);
  } catch (const platform::StartFailure& e) {
    // A program the system refuses to run is a damaged install: unpack afresh once and retry.
    std::string failure = e.what();
    if (unpacked && platform::isDamagedProgram(e.error)) {
      try {
        unpackArchive(root, carriedArchive());
        pid = platform::startDetached(start);
      } catch (const Failure& again) {
        failure = std::string(again.what()) + "\n\n" + deleteHint(root);
      }
    }
    if (pid < 0) {
      outcome.error = "Vantle couldn't start its local UI.\n\n" + failure + "\n\nLog: " + logPath();
      return outcome;
    }
  } catch (const Failure& e) {
    outcome.error =
        std::string("Vantle couldn't start its local UI.\n\n") + e.what() + "\n\nLog: " + logPath();
    return outcome;
  }
  // Held under the lock until the dashboard has recorded where it listens, so that a start right
  // after this one finds it instead of starting another.
  const int64_t deadline = platform::nowMillis() + RECORD_WAIT_MS;
  while (platform::nowMillis() < deadline) {
    if (auto recorded = readRecord(); recorded && recorded->pid == pid) {
      if (!platform::canOpenUrls()) outcome.open = address(recorded->port);
      return outcome;
    }
    if (auto code = platform::exitStatus(pid)) {
      if (*code != 0)
        outcome.error = "Vantle couldn't start its local UI.\n\nIt ended with exit code " +
                        std::to_string(*code) + ".\n\nLog: " + logPath();
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  logLine("the dashboard (pid " + std::to_string(pid) + ") did not record its address in time");
  return outcome;
}

Outcome runLocked() {
  Outcome outcome;
  std::string root;
  try {
    root = chooseAppRoot();
  } catch (const Failure& e) {
    outcome.error = std::string("Vantle couldn't determine its installation folder.\n\n") + e.what();
    return outcome;
  }
  const bool unpacked = root.empty();
  if (unpacked) {
    try {
      root = ensureBundledApp();
    } catch (const Failure& e) {
      outcome.error = std::string("Vantle couldn't unpack its bundled application files.\n\n") + e.what();
      return outcome;
    }
  }
  try {
    platform::installDesktopEntry(root);
  } catch (const Failure& e) {
    logLine(std::string("menu entry not installed: ") + e.what());
  }

  const int port = dashboardPort();
  if (auto url = runningDashboard(port)) {
    outcome.open = *url;
    return outcome;
  }
  return startDashboard(root, unpacked, port);
}

}  // namespace

int dashboardPort() {
  auto text = platform::env("VANTLE_LAUNCHER_PORT");
  if (!text) return DASHBOARD_PORT;
  int port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end != text->data() + text->size() || port < 1 || port > 65535)
    return DASHBOARD_PORT;
  return port;
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& entries, bool caseSensitive) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (seen.insert(envName(*it, caseSensitive)).second) kept.push_back(*it);
  return {kept.rbegin(), kept.rend()};
}

std::string findCodex() {
  for (const auto& name : platform::codexNames())
    if (auto found = platform::findOnPath(name)) return *found;
  for (const auto& candidate : platform::userCodexPaths())
    if (platform::isExecutableFile(candidate)) return candidate;
  return {};
}

void runLauncher() {
  Outcome outcome;
  {
    // Starts at the same moment take turns: the first unpacks and starts the dashboard, the others
    // then find it. Without a lock (no data folder of this user) the start goes on unguarded.
    std::optional<platform::FileLock> lock;
    if (std::string folder = vantleFolder(); !folder.empty()) {
      try {
        platform::makeFolders(folder);
        platform::requireOwnFolder(folder);
        lock.emplace(folder + platform::SEPARATOR + "launcher.lock");
      } catch (const Failure& e) {
        logLine(std::string("starting without the start lock: ") + e.what());
      }
    }
    outcome = runLocked();
  }
  // Dialogs wait for the user: never while holding the lock.
  if (!outcome.error.empty()) return report(outcome.error);
  if (!outcome.open.empty()) openOrShow(outcome.open);
}

}  // namespace vantle::launcher
