#include "startup.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <set>

#include "bundle.h"
#include "platform.h"
#include "probe.h"

namespace vantle::launcher {

namespace {

constexpr const char* CAPTION = "Vantle";

std::string envName(const std::string& entry, bool caseSensitive) {
  std::string name = entry.substr(0, entry.find('='));
  if (!caseSensitive)
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Tells the user: on stderr, in the log, and in a dialog when the desktop offers one.
void report(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  if (std::string log = logPath(); !log.empty())
    platform::appendToFile(log, "[" + timestamp() + "] vantle-launcher: " + message + "\n");
  platform::showError(CAPTION, message);
}

std::string chooseAppRoot() {
  std::string beside = platform::executableDir() + platform::SEPARATOR + "app";
  if (platform::isFile(markerPath(beside))) return beside;
  return {};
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
  std::string name = "codex" + std::string(platform::EXE_SUFFIX);
  if (auto found = platform::findOnPath(name)) return *found;
  for (const auto& folder : platform::userProgramFolders()) {
    std::string candidate = folder + platform::SEPARATOR + name;
    if (platform::isExecutableFile(candidate)) return candidate;
  }
  return {};
}

void runLauncher() {
  std::string root;
  try {
    root = chooseAppRoot();
  } catch (const Failure& e) {
    return report(std::string("Vantle couldn't determine its installation folder.\n\n") + e.what());
  }
  if (root.empty()) {
    try {
      root = ensureBundledApp();
    } catch (const Failure& e) {
      return report(std::string("Vantle couldn't unpack its bundled application files.\n\n") + e.what());
    }
  }

  const int port = dashboardPort();
  if (vantleServerAlive(port)) return platform::openUrl("http://127.0.0.1:" + std::to_string(port));

  platform::DetachedStart start;
  start.argv = {markerPath(root), "ui", "--port", portInUse(port) ? "0" : std::to_string(port)};
  // Without a home folder to work in, the dashboard works in the launcher's own folder.
  if (std::string home = platform::homeFolder(); platform::isFolder(home)) start.cwd = home;
  std::vector<std::string> env = platform::environment();
  if (std::string codex = findCodex(); !codex.empty()) env.push_back("TRELVO_CODEX_BIN=" + codex);
  start.envList = mergeEnvironment(env, platform::ENV_NAMES_CASE_SENSITIVE);
  start.logPath = logPath();
  try {
    platform::startDetached(start);
  } catch (const Failure& e) {
    report(std::string("Vantle couldn't start its local UI.\n\n") + e.what() + "\n\nLog: " + logPath());
  }
}

}  // namespace vantle::launcher
