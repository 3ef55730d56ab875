// The desktop launcher, run as the built executable with its home, data folder and PATH in temp
// folders: a fake `vantle-ai` records how it was started, fake xdg-open and zenity record what the
// launcher opened and told, and small servers on 127.0.0.1 play the program on the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "../support/support.h"
#include "base/time.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;
using vantle::testing::buildDir;
using vantle::testing::testsDir;

const std::string TAG = "VANTLE-PAYLOAD-1";

std::string launcherPath() {
  return buildDir() + "/vantle-launcher";
}

std::string read(const std::string& path) {
  return files::readFile(path).value_or("");
}

void writeScript(const std::string& path, const std::string& body) {
  files::writeFileAtomic(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

bool waitFor(const std::function<bool()>& condition, int64_t timeoutMs = 60000) {
  int64_t deadline = timeutil::nowMillis() + timeoutMs;
  while (!condition()) {
    if (timeutil::nowMillis() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A port that nothing listens on (the system's pick, released at once).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The program on the launcher's port, serving until the test ends.
class PortHolder {
 public:
  explicit PortHolder(const std::string& mode) {
    process::Options o;
    // Debian's interpreter directly: version-manager shims can take seconds to start under load.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    o.argv = {python, testsDir() + "/launcher/fake_dashboard.py", mode};
    child_ = std::make_unique<process::Child>(o);
    std::string line;
    process::Child::Stream stream;
    if (child_->nextLine(timeutil::nowMillis() + 30000, line, stream) == process::Child::Status::Line)
      port = std::atoi(line.c_str());
  }
  int port = 0;

 private:
  std::unique_ptr<process::Child> child_;
};

struct Entry {
  std::string name;
  std::string data;
  enum Kind { File, Folder, Link } kind = File;
};

// A zip archive of the entries, in order, built with libzip.
std::string buildArchive(const std::vector<Entry>& entries, const std::string& scratch) {
  std::string path = scratch + "/archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& e : entries) {
    zip_int64_t index;
    if (e.kind == Entry::Folder) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    if (e.kind == Entry::Link)
      zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  EXPECT_EQ(zip_close(archive), 0);
  return read(path);
}

const std::string FAKE_APP = R"(
/usr/bin/env > "$RECORD/dashboard.env"
pwd > "$RECORD/dashboard.cwd"
echo "dashboard says hello on stdout"
echo "dashboard says hello on stderr" >&2
printf '%s\n' "$0" "$@" > "$RECORD/dashboard.tmp"
/bin/mv "$RECORD/dashboard.tmp" "$RECORD/dashboard.args"
)";

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto dir : {home, data, bin, record, desk}) files::ensureDir(dir);
    writeScript(bin + "/xdg-open", "printf '%s\\n' \"$@\" >> \"$RECORD/opened\"\n");
    writeScript(bin + "/zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$RECORD/dialog\"\n");
  }

  // A launcher copy beside an `app` folder that holds a fake application.
  std::string launcherWithAppFolder() {
    files::ensureDir(desk);
    fs::copy_file(launcherPath(), desk + "/vantle-launcher");
    files::ensureDir(desk + "/app/bin");
    writeScript(desk + "/app/bin/vantle-ai", FAKE_APP);
    return desk + "/vantle-launcher";
  }

  // A launcher copy whose carried archive is replaced by `archive`.
  std::string launcherCarrying(const std::string& archive) {
    std::string bytes = read(launcherPath());
    size_t at = bytes.find(TAG);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(TAG, at + 1), std::string::npos);
    uint64_t capacity = 0;
    for (int i = 7; i >= 0; --i) capacity = (capacity << 8) | static_cast<unsigned char>(bytes[at + 16 + i]);
    EXPECT_LE(archive.size(), capacity);
    for (int i = 0; i < 8; ++i) bytes[at + 16 + i] = static_cast<char>((archive.size() >> (8 * i)) & 0xff);
    bytes.replace(at + 24, archive.size(), archive);
    std::string path = desk + "/vantle-launcher";
    files::writeFileAtomic(path, bytes);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  process::Result launch(const std::string& exe, int port, std::map<std::string, std::string> extra = {}) {
    process::Options o;
    o.argv = {exe};
    o.clearEnv = true;
    o.env = {{"HOME", home},
             {"XDG_DATA_HOME", data},
             {"PATH", bin},
             {"RECORD", record},
             {"VANTLE_LAUNCHER_PORT", std::to_string(port)}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = tmp.path();
    o.timeoutMs = 120000;
    return process::run(o);
  }

  // The arguments the fake application was started with (waits for them).
  std::string started() {
    EXPECT_TRUE(waitFor([&] { return fs::exists(record + "/dashboard.args"); }))
        << "the dashboard never started";
    return read(record + "/dashboard.args");
  }
  std::string opened() {
    EXPECT_TRUE(waitFor([&] { return read(record + "/opened").find('\n') != std::string::npos; }))
        << "the browser was never opened";
    return read(record + "/opened");
  }

  files::TempDir tmp{"vantle-launcher-"};
  std::string home = tmp.path() + "/home", data = tmp.path() + "/data", bin = tmp.path() + "/bin",
              record = tmp.path() + "/record", desk = tmp.path() + "/desk";
  std::string root = data + "/Vantle/App/0.8.0";
  std::string log = data + "/Vantle/vantle.log";
};

TEST_F(Launcher, AppFolderBesideItStartsTheDashboardDetachedWithItsOutputInTheLog) {
  int port = freePort();
  auto result = launch(launcherWithAppFolder(), port);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(started(), desk + "/app/bin/vantle-ai\nui\n--port\n" + std::to_string(port) + "\n");
  EXPECT_EQ(read(record + "/dashboard.cwd"), home + "\n");
  EXPECT_TRUE(waitFor([&] {
    std::string text = read(log);
    return text.find("hello on stdout") != std::string::npos &&
           text.find("hello on stderr") != std::string::npos;
  })) << read(log);
  EXPECT_FALSE(fs::exists(data + "/Vantle/App")) << "an app folder beside the launcher is used as it is";
  std::string env = read(record + "/dashboard.env");
  EXPECT_NE(env.find("RECORD=" + record + "\n"), std::string::npos);
  EXPECT_NE(env.find("XDG_DATA_HOME=" + data + "\n"), std::string::npos);
  EXPECT_EQ(env.find("TRELVO_CODEX_BIN"), std::string::npos);
  EXPECT_FALSE(fs::exists(record + "/opened")) << "the dashboard opens the browser itself";
  EXPECT_FALSE(fs::exists(record + "/dialog"));
}

TEST_F(Launcher, CodexFoundOnPathOrInUserFoldersReachesTheDashboardOnce) {
  struct Case {
    std::string folder;
  };
  for (const Case& c : {Case{bin}, Case{home + "/.local/bin"}, Case{home + "/.npm-global/bin"}}) {
    SCOPED_TRACE(c.folder);
    fs::remove_all(desk);
    fs::remove_all(record);
    files::ensureDir(record);
    files::ensureDir(c.folder);
    writeScript(c.folder + "/codex", "exit 0\n");
    launch(launcherWithAppFolder(), freePort(), {{"TRELVO_CODEX_BIN", "/inherited/codex"}});
    started();
    std::string env = read(record + "/dashboard.env");
    std::string entry = "TRELVO_CODEX_BIN=" + c.folder + "/codex\n";
    EXPECT_NE(env.find(entry), std::string::npos) << env;
    EXPECT_EQ(env.find("TRELVO_CODEX_BIN"), env.rfind("TRELVO_CODEX_BIN")) << "one entry, the found one";
    fs::remove(c.folder + "/codex");
  }
}

// The log is wanted, not needed: one that cannot be opened leaves the dashboard's output unrecorded.
// A relative XDG_DATA_HOME counts as unset.
TEST_F(Launcher, UnopenableLogAndRelativeDataHomeDoNotStopTheStart) {
  files::ensureDir(home + "/.local/share/Vantle/vantle.log");
  auto result = launch(launcherWithAppFolder(), freePort(), {{"XDG_DATA_HOME", "relative/data"}});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(started().find("\nui\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp.path() + "/relative"));
}

// A dashboard of this version on the port only gets the browser opened on it; anything else there
// (another version, a status without providers or with a numeric version, an oversized or failed
// answer, a program that never answers) makes the new dashboard take a free port.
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
    for (auto dir : {desk, record, data}) {
      fs::remove_all(dir);
      files::ensureDir(dir);
    }
    PortHolder holder(c.mode);
    ASSERT_GT(holder.port, 0);
    auto result = launch(launcherWithAppFolder(), holder.port);
    EXPECT_EQ(result.exitCode, 0);
    if (c.own) {
      EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(holder.port) + "\n");
      EXPECT_FALSE(fs::exists(record + "/dashboard.args"));
      EXPECT_FALSE(fs::exists(log)) << "no dashboard was started, so no log was opened";
      continue;
    }
    EXPECT_EQ(started(), desk + "/app/bin/vantle-ai\nui\n--port\n0\n");
    EXPECT_FALSE(fs::exists(record + "/opened"));
  }
}

// The real carried application: unpacked once per user, reused on the marker alone, unpacked
// afresh when the marker is missing.
TEST_F(Launcher, CarriedApplicationUnpacksOnceAndIsReusedOnTheMarkerAlone) {
  PortHolder holder("own");
  ASSERT_GT(holder.port, 0);
  auto result = launch(launcherPath(), holder.port);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  opened();
  std::string stage = buildDir() + "/launcher/app";
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(stage)) {
    if (!e.is_regular_file()) continue;
    ++count;
    std::string rel = fs::relative(e.path(), stage).string();
    EXPECT_EQ(read(root + "/" + rel), read(e.path().string())) << rel;
  }
  EXPECT_GE(count, 5u);
  EXPECT_TRUE(fs::exists(root + "/catalog/models.json"));
  for (std::string program : {"vantle-ai", "trelvo"}) {
    auto help = vantle::testing::mustRun({root + "/bin/" + program, "help"}, tmp.path());
    EXPECT_NE(help.find("Vantle 0.8.0"), std::string::npos) << program;
  }
  EXPECT_FALSE(fs::exists(root + "/bin/vantle-ai.unpacking"));

  // A present marker is a complete install, whatever else is missing.
  fs::remove(root + "/catalog/models.json");
  fs::remove_all(record);
  files::ensureDir(record);
  launch(launcherPath(), holder.port);
  opened();
  EXPECT_FALSE(fs::exists(root + "/catalog/models.json"));

  // Without the marker the whole root goes and is unpacked again.
  fs::remove(root + "/bin/vantle-ai");
  files::writeFileAtomic(root + "/stale.txt", "left over");
  fs::remove_all(record);
  files::ensureDir(record);
  launch(launcherPath(), holder.port);
  opened();
  EXPECT_FALSE(fs::exists(root + "/stale.txt"));
  EXPECT_TRUE(fs::exists(root + "/catalog/models.json"));
  EXPECT_TRUE(fs::exists(root + "/bin/vantle-ai"));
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
      {{"//server/share/x", "unc"}, "invalid bundled path: //server/share/x"},
      {{"/tmp/x", "absolute"}, "invalid bundled path: /tmp/x"},
      {{"a\\..\\..\\x", "backslashes"}, "invalid bundled path: a\\..\\..\\x"},
      {{"./", "", Entry::Folder}, "invalid bundled path: ./"},
      {{"a/../", "", Entry::Folder}, "invalid bundled path: a/../"},
      {{"a/../b", "cleaned"}, ""},
      {{"link", "/etc/passwd", Entry::Link}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostile.name);
    for (auto dir : {desk, record, data}) {
      fs::remove_all(dir);
      files::ensureDir(dir);
    }
    std::string archive = buildArchive(
        {{"first.txt", "one"}, c.hostile, {"after.txt", "two"}, {"bin/vantle-ai", "#!/bin/sh\n" + FAKE_APP}},
        tmp.path());
    auto result = launch(launcherCarrying(archive), freePort());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(read(root + "/first.txt"), "one");
    std::vector<std::string> appChildren;
    for (const auto& e : fs::directory_iterator(data + "/Vantle/App"))
      appChildren.push_back(e.path().filename());
    EXPECT_EQ(appChildren, std::vector<std::string>{"0.8.0"}) << "nothing lands beside the install root";
    if (c.error.empty()) {
      started();
      EXPECT_EQ(read(root + "/after.txt"), "two");
      EXPECT_TRUE(fs::is_regular_file(
          fs::symlink_status(root + "/" + (c.hostile.kind == Entry::Link ? "link" : "b"))));
      EXPECT_EQ(read(root + "/" + (c.hostile.kind == Entry::Link ? "link" : "b")), c.hostile.data);
      continue;
    }
    std::string message = "Vantle couldn't unpack its bundled application files.\n\n" + c.error;
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(read(record + "/dialog"), "--error\n--no-markup\n--title=Vantle\n--text=" + message + "\n");
    EXPECT_NE(read(log).find(message), std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/after.txt"));
    EXPECT_FALSE(fs::exists(record + "/dashboard.args"));
  }
}

TEST_F(Launcher, ArchiveWithoutTheMarkerUnpacksCompletelyThenFails) {
  std::string archive =
      buildArchive({{"first.txt", "one"}, {"bin/other", "x"}, {"after.txt", "two"}}, tmp.path());
  auto result = launch(launcherCarrying(archive), freePort());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err,
            "Vantle couldn't unpack its bundled application files.\n\n"
            "bundled Vantle payload did not contain bin/vantle-ai\n");
  EXPECT_EQ(read(root + "/after.txt"), "two");
}

TEST_F(Launcher, FailuresAreToldAndTheLauncherStillExitsZero) {
  // The install root cannot be created: a file stands where its parent folder belongs.
  files::ensureDir(data + "/Vantle");
  files::writeFileAtomic(data + "/Vantle/App", "in the way");
  auto result = launch(launcherPath(), freePort());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.rfind("Vantle couldn't unpack its bundled application files.\n\ncannot ", 0), 0u);
  EXPECT_NE(result.err.find(root + ": Not a directory\n"), std::string::npos) << result.err;
  EXPECT_NE(read(record + "/dialog").find("--text=Vantle couldn't unpack"), std::string::npos);

  // The application cannot be started: its program lost its run bit.
  std::string exe = launcherWithAppFolder();
  ::chmod((desk + "/app/bin/vantle-ai").c_str(), 0644);
  result = launch(exe, freePort());
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "Vantle couldn't start its local UI.\n\n" + desk +
                            "/app/bin/vantle-ai: Permission denied\n\nLog: " + log + "\n");
  EXPECT_NE(read(log).find("Vantle couldn't start its local UI."), std::string::npos);
}

}  // namespace
