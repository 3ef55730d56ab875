// The desktop launcher on Windows (run under wine): a launcher built from the same core, platform
// layer and entry as vantle-launcher.exe, started as a process with its profile, local application
// data and PATH in a temporary folder whose name is not ASCII. A stand-in application records how it
// was started; servers on 127.0.0.1 inside this test play the program on the port; message boxes are
// read off the screen (Xvfb) and answered.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string TAG = "VANTLE-PAYLOAD-1";

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

fs::path pathOf(const std::string& utf8) {
  return fs::path(wide(utf8));
}

std::string read(const std::string& path) {
  std::ifstream in(pathOf(path), std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(pathOf(path).parent_path());
  std::ofstream out(pathOf(path), std::ios::binary | std::ios::trunc);
  out << text;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(pathOf(path), ec);
}

void makeDirs(const std::string& path) {
  fs::create_directories(pathOf(path));
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(pathOf(path), ec);
}

std::string buildFolder() {
  wchar_t buffer[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return narrow(fs::path(std::wstring(buffer, n)).parent_path().wstring());
}

int64_t nowMillis() {
  return static_cast<int64_t>(::GetTickCount64());
}

bool waitFor(const std::function<bool()>& condition, int64_t timeoutMs = 60000) {
  int64_t deadline = nowMillis() + timeoutMs;
  while (!condition()) {
    if (nowMillis() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsock;

// A port that nothing listens on (the system's pick, released at once).
int freePort() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

// Whatever listens on the launcher's port, served from a thread of this test: a dashboard of some
// version, another HTTP program, or one that never answers.
class PortHolder {
 public:
  explicit PortHolder(std::string mode) : mode_(std::move(mode)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    int len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PortHolder() {
    stop_ = true;
    thread_.join();
    ::closesocket(listener_);
    for (SOCKET s : held_) ::closesocket(s);
  }
  int port = 0;

 private:
  std::string answer() const {
    std::map<std::string, std::string> bodies = {
        {"own", R"({"version":"0.8.0","provider":"codex","providers":[]})"},
        {"own-null-providers", R"({"version":"0.8.0","providers":null})"},
        {"other-version", R"({"version":"0.7.9","providers":[]})"},
        {"no-providers", R"({"version":"0.8.0","provider":"codex"})"},
        {"numeric-version", R"({"version":0.8,"providers":[]})"},
        {"too-large", R"({"version":"0.8.0","providers":[],"padding":")" + std::string(1 << 20, 'x') + "\"}"},
        {"error-status", R"({"version":"0.8.0","providers":[]})"},
    };
    std::string body = bodies.count(mode_) ? bodies[mode_] : bodies["own"];
    if (mode_ == "own-chunked") {
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t i = 0; i < body.size(); i += 7) {
        std::string part = body.substr(i, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
      }
      return out + "0\r\n\r\n";
    }
    return std::string(mode_ == "error-status" ? "HTTP/1.1 500 Internal Server Error" : "HTTP/1.1 200 OK") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  void serve() {
    while (!stop_) {
      // Polled, so that the destructor can end the thread (a blocked accept may never return).
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_, &ready);
      timeval tv{0, 50000};
      if (::select(0, &ready, nullptr, nullptr, &tv) <= 0) continue;
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      // A client that stops reading or never asks is not waited for (wine may not report its close).
      DWORD timeoutMs = 2000;
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
      if (mode_ == "silent") {
        held_.push_back(s);
        continue;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string out = answer();
      for (size_t at = 0; at < out.size();) {
        int n = ::send(s, out.data() + at, static_cast<int>(out.size() - at), 0);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(s, SD_SEND);
      ::closesocket(s);
    }
  }
  std::string mode_;
  SOCKET listener_ = INVALID_SOCKET;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<SOCKET> held_;
};

struct Entry {
  std::string name;
  std::string data;
  bool folder = false;
};

// A zip archive of the entries, in order, built with libzip.
std::string buildArchive(const std::vector<Entry>& entries, const std::string& scratch) {
  std::string path = scratch + "\\archive.zip";
  removeAll(path);
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.folder) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return read(path);
}

// A message box as the user saw it.
struct Dialog {
  std::string caption;
  std::string text;
  bool icon = false;
  bool okOnly = false;
};

struct Outcome {
  DWORD exitCode = 0;
  std::string err;
  std::vector<Dialog> dialogs;
};

struct Finder {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK findDialog(HWND hwnd, LPARAM param) {
  auto* finder = reinterpret_cast<Finder*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[64];
  if (pid != finder->pid || !::IsWindowVisible(hwnd) || !::GetClassNameW(hwnd, cls, 64) ||
      std::wstring(cls) != L"#32770")
    return TRUE;
  finder->found = hwnd;
  return FALSE;
}

// Reads a message box, then presses its OK button.
Dialog answer(HWND hwnd) {
  Dialog d;
  wchar_t text[8192];
  d.caption = narrow(std::wstring(text, static_cast<size_t>(::GetWindowTextW(hwnd, text, 8192))));
  d.text = narrow(std::wstring(text, ::GetDlgItemTextW(hwnd, 0xFFFF, text, 8192)));
  // An icon is shown. Which one cannot be told from here under wine (another process's icon cannot
  // be read there), so the hand of the error style is left to a real Windows.
  for (int id : {20, 1088})
    if (HWND icon = ::GetDlgItem(hwnd, id); icon &&
                                            (::GetWindowLongW(icon, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                                            ::SendMessageW(icon, STM_GETICON, 0, 0))
      d.icon = true;
  auto shown = [&](int id) {
    HWND button = ::GetDlgItem(hwnd, id);
    return button && ::IsWindowVisible(button);
  };
  d.okOnly = shown(IDOK) && !shown(IDCANCEL) && !shown(IDYES) && !shown(IDNO) && !shown(IDRETRY);
  ::PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
  return d;
}

// Wine (8.0) lists TCP connections without their owning process, so the launcher cannot tell
// there that a dashboard is this user's: only a real Windows shows a running dashboard being found.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::wstring commandLine(const std::string& exe) {
  return L"\"" + wide(exe) + L"\"";
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    DWORD n = ::GetTempPathW(MAX_PATH, temp);
    tmp = narrow(std::wstring(temp, n)) + "vantle-launcher-\xc3\xa9t\xc3\xa9-" +
          std::to_string(::GetCurrentProcessId()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    removeAll(tmp);
    home = tmp + "\\home";
    data = tmp + "\\local";
    appData = tmp + "\\roaming";
    bin = tmp + "\\bin";
    record = tmp + "\\record";
    desk = tmp + "\\desk";
    root = data + "\\Vantle\\App\\0.8.0";
    log = data + "\\Vantle\\vantle.log";
    for (const auto& dir : {home, data, appData, bin, record, desk}) makeDirs(dir);
  }
  void TearDown() override { removeAll(tmp); }

  static std::string launcherPath() { return buildFolder() + "\\launcher_under_test.exe"; }
  static std::string fakeApp() { return buildFolder() + "\\launcher_fake_app.exe"; }

  // A launcher copy beside an `app` folder that holds the stand-in application.
  std::string launcherWithAppFolder() {
    makeDirs(desk + "\\app\\bin");
    fs::copy_file(pathOf(launcherPath()), pathOf(desk + "\\vantle-launcher.exe"),
                  fs::copy_options::overwrite_existing);
    fs::copy_file(pathOf(fakeApp()), pathOf(desk + "\\app\\bin\\vantle-ai.exe"),
                  fs::copy_options::overwrite_existing);
    return desk + "\\vantle-launcher.exe";
  }

  // A launcher copy whose carried archive is replaced by `archive`.
  std::string launcherCarrying(const std::string& archive) {
    std::string bytes = read(launcherPath());
    size_t at = bytes.find(TAG);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(TAG, at + 1), std::string::npos);
    for (int i = 0; i < 8; ++i) bytes[at + 16 + i] = static_cast<char>((archive.size() >> (8 * i)) & 0xff);
    bytes.replace(at + 24, archive.size(), archive);
    std::string path = desk + "\\vantle-launcher.exe";
    write(path, bytes);
    return path;
  }

  // The launcher's environment: this test's own (wine needs it), less everything the launcher
  // reads, plus the test's folders.
  std::wstring environmentBlock(int port, const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> vars;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      std::wstring entry = e;
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      std::wstring name = entry.substr(0, eq);
      std::wstring upper = name;
      for (auto& c : upper) c = static_cast<wchar_t>(::towupper(c));
      if (upper == L"PATH" || upper == L"USERPROFILE" || upper == L"LOCALAPPDATA" || upper == L"APPDATA" ||
          upper.rfind(L"TRELVO_", 0) == 0 || upper.rfind(L"VANTLE_", 0) == 0)
        continue;
      vars[name] = entry.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(block);
    vars[L"USERPROFILE"] = wide(home);
    vars[L"LOCALAPPDATA"] = wide(data);
    vars[L"APPDATA"] = wide(appData);
    vars[L"PATH"] = wide(bin);
    vars[L"RECORD"] = wide(record);
    vars[L"VANTLE_LAUNCHER_PORT"] = std::to_wstring(port);
    for (const auto& [k, v] : extra) {
      if (v.empty())
        vars.erase(wide(k));
      else
        vars[wide(k)] = wide(v);
    }
    std::wstring out;
    for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
    return out + L'\0';
  }

  // Runs the launcher to its end, answering every message box it shows.
  Outcome launch(const std::string& exe, int port, const std::map<std::string, std::string>& extra = {},
                 std::string cwd = "") {
    Outcome run;
    if (cwd.empty()) cwd = tmp;
    std::string errPath = tmp + "\\launcher.err";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE err = ::CreateFileW(wide(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               CREATE_ALWAYS, 0, nullptr);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                               0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = err;
    si.hStdError = err;
    std::wstring env = environmentBlock(port, extra);
    std::wstring line = commandLine(exe);
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(wide(exe).c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT, env.data(), wide(cwd).c_str(), &si, &pi);
    ::CloseHandle(err);
    ::CloseHandle(nul);
    EXPECT_TRUE(ok) << "cannot start " << exe << ": " << ::GetLastError();
    if (!ok) return run;
    int64_t deadline = nowMillis() + 120000;
    while (::WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
      Finder finder{pi.dwProcessId};
      ::EnumWindows(findDialog, reinterpret_cast<LPARAM>(&finder));
      if (finder.found) run.dialogs.push_back(answer(finder.found));
      if (nowMillis() > deadline) {
        ADD_FAILURE() << "the launcher did not end";
        ::TerminateProcess(pi.hProcess, 99);
        break;
      }
    }
    ::GetExitCodeProcess(pi.hProcess, &run.exitCode);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    // The C runtime writes text: line ends are CR LF.
    for (char c : read(errPath))
      if (c != '\r') run.err += c;
    return run;
  }

  // The arguments the stand-in application was started with (waits for them).
  std::string started() {
    EXPECT_TRUE(waitFor([&] { return exists(record + "\\dashboard.args"); }))
        << "the dashboard never started";
    return read(record + "\\dashboard.args");
  }
  void clearRecord() {
    removeAll(record);
    makeDirs(record);
  }
  void expectErrorBox(const Outcome& run, const std::string& message) {
    EXPECT_EQ(run.exitCode, 0u);
    ASSERT_EQ(run.dialogs.size(), 1u) << run.err;
    EXPECT_EQ(run.dialogs[0].caption, "Vantle");
    EXPECT_EQ(run.dialogs[0].text, message);
    EXPECT_TRUE(run.dialogs[0].icon);
    EXPECT_TRUE(run.dialogs[0].okOnly);
    EXPECT_EQ(run.err, message + "\n");
  }

  std::string tmp, home, data, appData, bin, record, desk, root, log;
};

TEST_F(Launcher, AppFolderBesideItStartsTheDashboardDetachedWithItsOutputInTheLog) {
  const int port = freePort();
  makeDirs(data + "\\Vantle");
  write(log, "an earlier start\n");
  auto run = launch(launcherWithAppFolder(), port);
  EXPECT_EQ(run.exitCode, 0u) << run.err;
  EXPECT_TRUE(run.dialogs.empty());
  EXPECT_EQ(started(), desk + "\\app\\bin\\vantle-ai.exe\nui\n--port\n" + std::to_string(port) + "\n");
  EXPECT_EQ(read(record + "\\dashboard.cwd"), home + "\n");
  EXPECT_TRUE(waitFor([&] {
    std::string text = read(log);
    return text.find("hello on stdout") != std::string::npos &&
           text.find("hello on stderr") != std::string::npos;
  })) << read(log);
  EXPECT_EQ(read(log).rfind("an earlier start\n", 0), 0u) << "the log is appended to";
  EXPECT_FALSE(exists(data + "\\Vantle\\App")) << "an app folder beside the launcher is used as it is";
  std::string env = read(record + "\\dashboard.env");
  EXPECT_NE(env.find("RECORD=" + record + "\n"), std::string::npos);
  EXPECT_NE(env.find("LOCALAPPDATA=" + data + "\n"), std::string::npos);
  EXPECT_EQ(env.find("TRELVO_CODEX_BIN"), std::string::npos);
}

// The Codex CLI through PATH (with PATHEXT for a bare name) or the per-user install folders reaches
// the dashboard once, replacing an inherited entry whatever its letter case; a match only in the
// current folder is never taken.
TEST_F(Launcher, CodexFoundOnPathOrInUserFoldersReachesTheDashboardOnce) {
  struct Case {
    std::string file;      // where a Codex CLI is put
    std::string expected;  // what reaches the dashboard; empty: nothing
  };
  const std::vector<Case> cases = {
      {bin + "\\codex.exe", bin + "\\codex.exe"},
      {bin + "\\codex.cmd", bin + "\\codex.cmd"},
      {bin + "\\codex.bat", bin + "\\codex.bat"},
      {appData + "\\npm\\codex.cmd", appData + "\\npm\\codex.cmd"},
      {home + "\\.volta\\bin\\codex.exe", home + "\\.volta\\bin\\codex.exe"},
      {tmp + "\\codex.exe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    clearRecord();
    write(c.file, "@echo off\r\n");
    auto run =
        launch(launcherWithAppFolder(), freePort(), {{"trelvo_codex_bin", "C:\\inherited\\codex.exe"}});
    EXPECT_TRUE(run.dialogs.empty()) << run.err;
    started();
    std::vector<std::string> entries;
    for (const auto& line : lines(read(record + "\\dashboard.env"))) {
      std::string name = line.substr(0, line.find('='));
      for (auto& ch : name) ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
      if (name == "TRELVO_CODEX_BIN") entries.push_back(line);
    }
    if (c.expected.empty())
      EXPECT_EQ(entries, std::vector<std::string>{"trelvo_codex_bin=C:\\inherited\\codex.exe"});
    else
      EXPECT_EQ(entries, std::vector<std::string>{"TRELVO_CODEX_BIN=" + c.expected});
    ::DeleteFileW(wide(c.file).c_str());
  }
}

// Without LOCALAPPDATA the carried application goes under the profile's AppData\Local; a second
// start uses the copy as it is.
TEST_F(Launcher, WithoutLocalAppDataTheCarriedCopyGoesUnderTheProfile) {
  const std::string profileRoot = home + "\\AppData\\Local\\Vantle\\App\\0.8.0";
  const int port = freePort();
  auto run = launch(launcherPath(), port, {{"LOCALAPPDATA", ""}});
  EXPECT_TRUE(run.dialogs.empty()) << run.err;
  EXPECT_EQ(started(), profileRoot + "\\bin\\vantle-ai.exe\nui\n--port\n" + std::to_string(port) + "\n");
  EXPECT_EQ(read(profileRoot + "\\bin\\vantle-ai.exe"), read(fakeApp()));
  EXPECT_NE(read(home + "\\AppData\\Local\\Vantle\\vantle.log").find("hello on stdout"), std::string::npos);

  write(profileRoot + "\\notes.txt", "not carried");
  clearRecord();
  run = launch(launcherPath(), port, {{"LOCALAPPDATA", ""}});
  EXPECT_TRUE(run.dialogs.empty()) << run.err;
  started();
  EXPECT_TRUE(exists(profileRoot + "\\notes.txt")) << "a complete install is used as it is";
}

// A dashboard of this version on the port only gets the browser opened on it; anything else there
// makes the new dashboard take a free port.
TEST_F(Launcher, WhatAnswersOnThePortDecidesBetweenOpeningAndStartingOnPortZero) {
  struct Case {
    std::string mode;
    bool own;
  };
  for (const Case& c :
       {Case{"own", true}, Case{"own-null-providers", true}, Case{"own-chunked", true},
        Case{"other-version", false}, Case{"no-providers", false}, Case{"numeric-version", false},
        Case{"too-large", false}, Case{"error-status", false}, Case{"silent", false}}) {
    SCOPED_TRACE(c.mode);
    if (c.own && underWine()) continue;
    clearRecord();
    PortHolder holder(c.mode);
    auto run = launch(launcherWithAppFolder(), holder.port);
    EXPECT_EQ(run.exitCode, 0u);
    EXPECT_TRUE(run.dialogs.empty()) << run.err;
    if (c.own) {
      EXPECT_FALSE(exists(record + "\\dashboard.args")) << "no second dashboard";
      continue;
    }
    EXPECT_EQ(started(), desk + "\\app\\bin\\vantle-ai.exe\nui\n--port\n0\n");
  }
}

// Archives made anywhere, by anyone: names that leave the install root are refused before anything
// is written for them, and what came before stays on disk.
TEST_F(Launcher, HostileArchiveEntriesAreRefusedAndEarlierFilesStay) {
  struct Case {
    Entry hostile;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"../x", "escaped"}, "invalid bundled path: ../x"},
      {{"..", "escaped"}, "invalid bundled path: .."},
      {{"C:/x", "drive"}, "invalid bundled path: C:/x"},
      {{"C:x", "drive-relative"}, "invalid bundled path: C:x"},
      {{"//server/share/x", "unc"}, "invalid bundled path: //server/share/x"},
      {{"\\\\server\\share\\x", "unc"}, "invalid bundled path: \\\\server\\share\\x"},
      {{"a\\..\\..\\x", "backslashes"}, "invalid bundled path: a\\..\\..\\x"},
      {{"./", "", true}, "invalid bundled path: ./"},
      {{"a/../b", "cleaned"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostile.name);
    removeAll(data);
    makeDirs(data);
    clearRecord();
    std::string archive = buildArchive(
        {{"first.txt", "one"}, c.hostile, {"after.txt", "two"}, {"bin/vantle-ai.exe", read(fakeApp())}}, tmp);
    auto run = launch(launcherCarrying(archive), freePort());
    EXPECT_EQ(read(root + "\\first.txt"), "one");
    std::vector<std::string> appChildren;
    for (const auto& e : fs::directory_iterator(pathOf(data + "\\Vantle\\App")))
      appChildren.push_back(narrow(e.path().filename().wstring()));
    EXPECT_EQ(appChildren, std::vector<std::string>{"0.8.0"}) << "nothing lands beside the install root";
    if (c.error.empty()) {
      EXPECT_TRUE(run.dialogs.empty()) << run.err;
      started();
      EXPECT_EQ(read(root + "\\after.txt"), "two");
      EXPECT_EQ(read(root + "\\b"), c.hostile.data);
      continue;
    }
    expectErrorBox(run, "Vantle couldn't unpack its bundled application files.\n\n" + c.error);
    EXPECT_NE(read(log).find(c.error), std::string::npos);
    EXPECT_FALSE(exists(root + "\\after.txt"));
    EXPECT_FALSE(exists(record + "\\dashboard.args"));
  }
}

TEST_F(Launcher, ArchiveWithoutTheMarkerUnpacksCompletelyThenFails) {
  std::string archive =
      buildArchive({{"first.txt", "one"}, {"bin/other.exe", "x"}, {"after.txt", "two"}}, tmp);
  auto run = launch(launcherCarrying(archive), freePort());
  expectErrorBox(run,
                 "Vantle couldn't unpack its bundled application files.\n\n"
                 "bundled Vantle payload did not contain bin\\vantle-ai.exe");
  EXPECT_EQ(read(root + "\\after.txt"), "two");
}

// A marker that Windows refuses to run is a damaged install: one fresh unpacking, then the start.
// When the fresh copy cannot run either, the message names the folder to delete.
TEST_F(Launcher, AMarkerWindowsRefusesToRunIsUnpackedAfreshOnce) {
  const int port = freePort();
  auto run = launch(launcherPath(), port);
  EXPECT_TRUE(run.dialogs.empty()) << run.err;
  started();
  const std::string marker = root + "\\bin\\vantle-ai.exe";
  write(marker, std::string(read(marker).size(), 'x'));
  clearRecord();
  run = launch(launcherPath(), port);
  EXPECT_TRUE(run.dialogs.empty()) << run.err;
  started();
  EXPECT_EQ(read(marker), read(fakeApp()));

  removeAll(data + "\\Vantle\\App");
  run = launch(launcherCarrying(buildArchive({{"bin/vantle-ai.exe", "not a program"}}, tmp)), port);
  ASSERT_EQ(run.dialogs.size(), 1u);
  const std::string& text = run.dialogs[0].text;
  EXPECT_EQ(text.rfind("Vantle couldn't start its local UI.\n\n" + marker + ": ", 0), 0u) << text;
  const std::string tail = "\n\nDelete the folder " + root + " and open Vantle again.\n\nLog: " + log;
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
}

TEST_F(Launcher, FailuresAreToldInAnErrorBoxAndTheLauncherStillExitsZero) {
  // The install root cannot be created: a file stands where its parent folder belongs.
  write(data + "\\Vantle\\App", "in the way");
  auto run = launch(launcherPath(), freePort());
  ASSERT_EQ(run.dialogs.size(), 1u);
  EXPECT_EQ(run.dialogs[0].text.rfind(
                "Vantle couldn't unpack its bundled application files.\n\ncannot create folder " + data +
                    "\\Vantle\\App: ",
                0),
            0u)
      << run.dialogs[0].text;
  EXPECT_TRUE(run.dialogs[0].icon);

  // The application cannot be started: its program is not one.
  std::string exe = launcherWithAppFolder();
  write(desk + "\\app\\bin\\vantle-ai.exe", "not a program");
  run = launch(exe, freePort());
  ASSERT_EQ(run.dialogs.size(), 1u) << run.err;
  const std::string& text = run.dialogs[0].text;
  EXPECT_EQ(text.rfind("Vantle couldn't start its local UI.\n\n" + desk + "\\app\\bin\\vantle-ai.exe: ", 0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.rfind("\n\nLog: ")), "\n\nLog: " + log);
  EXPECT_EQ(run.exitCode, 0u);
  EXPECT_EQ(run.err, text + "\n");
  EXPECT_NE(read(log).find("Vantle couldn't start its local UI."), std::string::npos);
}

// Gives everyone the right to change a file or folder.
void openToEveryone(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL old = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &old, nullptr, &sd),
            ERROR_SUCCESS);
  EXPLICIT_ACCESSW access{};
  wchar_t everyone[] = L"EVERYONE";
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = everyone;
  PACL updated = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &access, old, &updated), ERROR_SUCCESS);
  std::wstring name = wide(path);
  ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    updated, nullptr),
            ERROR_SUCCESS);
  ::LocalFree(updated);
  ::LocalFree(sd);
}

// What others may change is never run: an `app` folder beside the launcher that everyone may
// change is passed over for the carried copy, and a Vantle data folder that everyone may change
// stops the start.
TEST_F(Launcher, WhatOthersMayChangeIsNeverRun) {
  std::string exe = launcherWithAppFolder();
  openToEveryone(desk + "\\app");
  const int port = freePort();
  auto run = launch(exe, port);
  EXPECT_TRUE(run.dialogs.empty()) << run.err;
  EXPECT_EQ(started(), root + "\\bin\\vantle-ai.exe\nui\n--port\n" + std::to_string(port) + "\n");
  EXPECT_NE(read(log).find("ignored " + desk + "\\app"), std::string::npos);

  removeAll(data);
  makeDirs(data + "\\Vantle");
  openToEveryone(data + "\\Vantle");
  clearRecord();
  run = launch(launcherPath(), port);
  expectErrorBox(
      run,
      "Vantle couldn't unpack its bundled application files.\n\n" + data +
          "\\Vantle is not a folder of this user that only this user can change; Vantle will not use it");
  EXPECT_FALSE(exists(record + "\\dashboard.args"));
}

}  // namespace
