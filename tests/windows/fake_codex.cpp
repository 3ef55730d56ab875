// A scriptable stand-in for the OpenAI Codex CLI built as a Windows program (the one of the Linux
// tests is a Python script, which wine cannot start), and the helper the platform tests start.
//
// As Codex: `--version`, `login status`, `app-server` (fails: no usage reading, which never pauses
// work) and `exec ... <prompt>` (a prompt of "-" is read from standard input). Each exec call plays
// the next turn of the scenario named by FAKE_CODEX_SCENARIO ({"turns": [...], "repeatLast": b}),
// counted in "<scenario>.count", and appends {"turn", "argv", "cwd", "stdin"} to FAKE_CODEX_LOG. A
// turn may hold threadId, events, commands, usage, stdout, stderr, lastMessage (written to the
// --output-last-message file), writeFiles (under the -C folder), pidFile (a sleeping child is started
// and "<own pid> <child pid>" written there first), sleepMs and exitCode, as the Python fake's do.
//
// As a helper: `--print-args ...` prints its arguments as a JSON array; `--cat` copies standard
// input to standard output as it arrives; `--exit N` exits with N after printing "out" and "err" on the two
// streams; `--tree PIDFILE` starts a copy of itself that sleeps, writes "<own pid> <child pid>" to
// PIDFILE and sleeps; `--sleep` sleeps for ten minutes; `--lock PATH` takes the lock of PATH,
// prints "locked" and holds it until standard input ends. A first argument ending in ".js" is
// dropped, so that this program also stands in for node starting a CLI's script.
//
// Copied as git.exe it is a stand-in for Git (wine has none): the current folder is the top of a
// work tree (`rev-parse --is-inside-work-tree` and `--show-toplevel`); every other command fails.
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/win32.h"

using vantle::Json;
namespace files = vantle::files;
namespace win32 = vantle::win32;

namespace {

std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  if (!out.empty() && out[0].size() > 3 && out[0].substr(out[0].size() - 3) == ".js") out.erase(out.begin());
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readAll() {
  std::ostringstream s;
  s << std::cin.rdbuf();
  return s.str();
}

void print(const Json& value) {
  const std::string text =
      (value.is_string() ? value.get<std::string>() : vantle::json::dumpCompact(value)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string option(const std::vector<std::string>& argv, const std::string& name) {
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == name) return argv[i + 1];
  return {};
}

// Starts a copy of this program that sleeps, and writes "<own pid> <its pid>" to pidFile.
bool startSleeper(const std::string& pidFile) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  files::writeFileAtomic(pidFile,
                         std::to_string(::GetCurrentProcessId()) + " " + std::to_string(pi.dwProcessId));
  return true;
}

int exec(const std::vector<std::string>& argv) {
  const std::string prompt = argv.empty() ? "" : argv.back();
  const std::string input = prompt == "-" ? readAll() : "";
  const std::string scenarioPath = env("FAKE_CODEX_SCENARIO");
  if (scenarioPath.empty()) {
    std::fputs("fake-codex: FAKE_CODEX_SCENARIO is not set\n", stderr);
    return 2;
  }
  Json scenario = vantle::json::parse(files::readFile(scenarioPath).value_or("{}"));
  Json turns = scenario.is_array() ? scenario : scenario.value("turns", Json::array());
  const bool repeatLast = scenario.is_object() && scenario.value("repeatLast", false);
  const std::string counter = scenarioPath + ".count";
  const int n = std::atoi(files::readFile(counter).value_or("0").c_str());
  files::writeFileAtomic(counter, std::to_string(n + 1));
  if (const std::string log = env("FAKE_CODEX_LOG"); !log.empty())
    files::appendLine(
        log, vantle::json::dumpCompact(Json{{"turn", n},
                                            {"argv", argv},
                                            {"cwd", files::fromPath(std::filesystem::current_path())},
                                            {"stdin", input}}));
  if (n >= static_cast<int>(turns.size()) && !(repeatLast && !turns.empty())) {
    std::fprintf(stderr, "fake-codex: no turn %d scripted\n", n);
    return 3;
  }
  const Json turn = turns[std::min<size_t>(static_cast<size_t>(n), turns.size() - 1)];
  const std::vector<std::string> options(argv.begin(), argv.end() - (argv.empty() ? 0 : 1));
  std::string cwd = option(options, "-C");
  if (cwd.empty()) cwd = files::fromPath(std::filesystem::current_path());
  if (turn.contains("writeFiles"))
    for (const auto& [rel, content] : turn["writeFiles"].items()) {
      const auto path = files::toPath(cwd) / files::toPath(rel);
      files::writeFileAtomic(files::fromPath(path), content.get<std::string>());
    }
  if (turn.contains("pidFile") && !startSleeper(turn["pidFile"])) return 4;
  if (turn.contains("threadId")) print(Json{{"type", "thread.started"}, {"thread_id", turn["threadId"]}});
  print(Json{{"type", "turn.started"}});
  for (const auto& event : turn.value("events", Json::array())) print(event);
  int i = 0;
  for (const auto& c : turn.value("commands", Json::array()))
    print(Json{{"type", "item.completed"},
               {"item",
                {{"id", "item_" + std::to_string(i++)},
                 {"type", "command_execution"},
                 {"command", c.value("command", "")},
                 {"aggregated_output", c.value("output", "")},
                 {"exit_code", c.value("exitCode", 0)},
                 {"status", c.value("status", "completed")}}}});
  if (turn.contains("usage")) print(Json{{"type", "turn.completed"}, {"usage", turn["usage"]}});
  if (turn.contains("stdout")) std::fputs(turn["stdout"].get<std::string>().c_str(), stdout);
  if (turn.contains("stderr")) std::fputs(turn["stderr"].get<std::string>().c_str(), stderr);
  std::fflush(stdout);
  const std::string last = option(options, "--output-last-message");
  if (!last.empty() && turn.contains("lastMessage")) {
    const Json& value = turn["lastMessage"];
    files::writeFileAtomic(last,
                           value.is_string() ? value.get<std::string>() : vantle::json::dumpCompact(value));
  }
  if (turn.contains("sleepMs")) ::Sleep(turn["sleepMs"].get<DWORD>());
  return turn.value("exitCode", 0);
}

int helper(const std::vector<std::string>& argv) {
  const std::string& mode = argv[0];
  if (mode == "--print-args") {
    print(Json(std::vector<std::string>(argv.begin() + 1, argv.end())));
    return 0;
  }
  if (mode == "--cat") {  // what arrives goes out at once, so a caller can talk to it line by line
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "--exit") {
    std::fputs("out\n", stdout);
    std::fputs("err\n", stderr);
    return std::atoi(argv.at(1).c_str());
  }
  if (mode == "--sleep") {
    ::Sleep(600000);
    return 0;
  }
  if (mode == "--tree") {
    if (!startSleeper(argv.at(1))) return 4;
    ::Sleep(600000);
    return 0;
  }
  if (mode == "--lock") {
    int fd = -1;
    std::string error;
    if (files::lockFile(argv.at(1), fd, error) != files::LockResult::Taken) return 5;
    print(Json("locked"));
    readAll();
    files::closeLock(fd);
    return 0;
  }
  return 64;
}

int git(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "-c" || argv[i] == "-C") {
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  if (args.size() == 2 && args[0] == "rev-parse" && args[1] == "--is-inside-work-tree") {
    print(Json("true"));
    return 0;
  }
  if (args.size() == 2 && args[0] == "rev-parse" && args[1] == "--show-toplevel") {
    print(Json(files::fromPath(std::filesystem::current_path())));
    return 0;
  }
  std::fputs("fatal: not something this stand-in for Git does\n", stderr);
  return 128;
}

}  // namespace

int main() {
  for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
  const std::vector<std::string> argv = arguments();
  try {
    const auto self = files::toPath(files::executablePath()).filename();
    if (vantle::text::toLower(files::fromPath(self)) == "git.exe") return git(argv);
    if (!argv.empty() && argv[0].rfind("--", 0) == 0 && argv[0] != "--version") return helper(argv);
    if (!argv.empty() && argv[0] == "--version") {
      print(Json("codex-cli 0.171.0"));
      return 0;
    }
    if (argv.size() >= 2 && argv[0] == "login" && argv[1] == "status") {
      print(Json("Logged in using ChatGPT"));
      return 0;
    }
    if (!argv.empty() && argv[0] == "exec") return exec(argv);
    std::fprintf(stderr, "fake-codex: %s is not supported\n", argv.empty() ? "no command" : argv[0].c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-codex: %s\n", e.what());
    return 9;
  }
}
