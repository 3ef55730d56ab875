// The desktop launcher, run as the built executable with its home, data folder and PATH in temp
// folders: a fake `vantle-ai` records how it was started, fake xdg-open and zenity record what the
// launcher opened and told, and small servers on 127.0.0.1 play the program on the port. The cases
// of racing starts, a held port and damaged installs run the real carried application, whose
// dashboards are ended through their record. Cases that need a second user run when the tests run
// as root (the other user is made with setpriv) and are skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "../support/support.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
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

constexpr uid_t OTHER_USER = 65534;

bool runningAsRoot() {
  return ::geteuid() == 0;
}

// argv run as the other user.
std::vector<std::string> asOtherUser(std::vector<std::string> argv) {
  static const std::string setpriv = process::which("setpriv").value_or("setpriv");
  std::vector<std::string> out = {setpriv, "--reuid=" + std::to_string(OTHER_USER),
                                  "--regid=" + std::to_string(OTHER_USER), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool processAlive(pid_t pid) {
  return process::ownProcessRuns(pid);
}

// A plain listener that never answers: something else on the port.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// The program on the launcher's port, serving until the test ends.
class PortHolder {
 public:
  explicit PortHolder(const std::string& mode, bool otherUser = false) {
    process::Options o;
    // Debian's interpreter directly: version-manager shims can take seconds to start under load.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    o.argv = {python, testsDir() + "/launcher/fake_dashboard.py", mode};
    if (otherUser) o.argv = asOtherUser(o.argv);
    child_ = std::make_unique<process::Child>(o);
    std::string line;
    process::Child::Stream stream;
    if (child_->nextLine(timeutil::nowMillis() + 30000, line, stream) == process::Child::Status::Line)
      port = std::atoi(line.c_str());
  }
  pid_t pid() const { return child_->pid(); }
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
  void TearDown() override {
    // No real dashboard outlives its test.
    for (pid_t pid : dashboards) stopProcess(pid);
  }

  static void stopProcess(pid_t pid) {
    if (!processAlive(pid)) return;
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }, 30000)) << "dashboard " << pid << " did not stop";
  }

  // The dashboard recorded in the data folder (waits for it), remembered for the tear-down.
  Json recorded() {
    std::string path = data + "/Vantle/dashboard.json";
    Json body;
    EXPECT_TRUE(waitFor([&] {
      try {
        body = json::parse(read(path));
        return body.is_object();
      } catch (const std::exception&) {
        return false;
      }
    })) << "no dashboard recorded";
    if (body.is_object()) dashboards.push_back(body["pid"].get<pid_t>());
    return body;
  }
  // Ends the recorded dashboard the way a stop signal does and waits until it is gone.
  void stopRecorded() {
    Json body = recorded();
    stopProcess(body["pid"].get<pid_t>());
    EXPECT_FALSE(fs::exists(data + "/Vantle/dashboard.json")) << "the record goes with its dashboard";
  }
  // Every live process whose program is the unpacked application.
  std::vector<pid_t> runningDashboards() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe.string().rfind(root + "/", 0) == 0 && processAlive(std::stoi(name)))
        out.push_back(std::stoi(name));
    }
    return out;
  }
  // Lets the tree be changed by the other user.
  void giveToOtherUser(const std::string& path) {
    ::chmod(tmp.path().c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(path))
      ASSERT_EQ(::lchown(e.path().c_str(), OTHER_USER, OTHER_USER), 0) << e.path();
    ASSERT_EQ(::lchown(path.c_str(), OTHER_USER, OTHER_USER), 0);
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

  process::Options launchOptions(const std::string& exe, int port, std::map<std::string, std::string> extra) {
    process::Options o;
    o.argv = {exe};
    o.clearEnv = true;
    o.env = {{"HOME", home},
             {"XDG_DATA_HOME", data},
             {"PATH", bin},
             {"RECORD", record},
             {"TRELVO_DISABLE_CATALOG_NETWORK", "1"},
             {"VANTLE_LAUNCHER_PORT", std::to_string(port)}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = tmp.path();
    o.timeoutMs = 120000;
    return o;
  }
  process::Result launch(const std::string& exe, int port, std::map<std::string, std::string> extra = {}) {
    return process::run(launchOptions(exe, port, std::move(extra)));
  }
  std::vector<std::string> openedLines() { return text::split(text::trim(read(record + "/opened")), '\n'); }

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
  std::vector<pid_t> dashboards;  // real dashboards started, ended by the tear-down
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

// The real carried application: unpacked once per user, then reused while every file it carried
// is in place. A damaged install (a carried file missing or cut short, the list of files or the
// marker gone) is unpacked afresh, once.
TEST_F(Launcher, CarriedApplicationUnpacksOnceAndADamagedInstallIsUnpackedAfresh) {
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
    EXPECT_NE(read(root + "/.vantle-files").find(std::to_string(e.file_size()) + " " + rel + "\n"),
              std::string::npos)
        << rel;
  }
  EXPECT_GE(count, 5u);
  for (std::string program : {"vantle-ai", "trelvo"}) {
    auto help = vantle::testing::mustRun({root + "/bin/" + program, "help"}, tmp.path());
    EXPECT_NE(help.find("Vantle 0.8.0"), std::string::npos) << program;
  }

  // A complete install is used as it is.
  files::writeFileAtomic(root + "/notes.txt", "not carried");
  fs::remove_all(record);
  files::ensureDir(record);
  launch(launcherPath(), holder.port);
  opened();
  EXPECT_TRUE(fs::exists(root + "/notes.txt"));

  struct Case {
    std::string damage;
    std::function<void()> apply;
  };
  const std::vector<Case> cases = {
      {"a carried file missing", [&] { fs::remove(root + "/catalog/models.json"); }},
      {"a carried file cut short", [&] { fs::resize_file(root + "/ui/main.js", 10); }},
      {"the list of files missing", [&] { fs::remove(root + "/.vantle-files"); }},
      {"the marker missing", [&] { fs::remove(root + "/bin/vantle-ai"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    files::writeFileAtomic(root + "/notes.txt", "not carried");
    fs::remove_all(record);
    files::ensureDir(record);
    c.apply();
    result = launch(launcherPath(), holder.port);
    EXPECT_EQ(result.err, "");
    opened();
    EXPECT_FALSE(fs::exists(root + "/notes.txt")) << "unpacked afresh";
    for (std::string rel : {"catalog/models.json", "ui/main.js", "bin/vantle-ai"})
      EXPECT_EQ(read(root + "/" + rel), read(stage + "/" + rel)) << rel;
  }
}

// A marker that the system refuses to run is a damaged install too: one fresh unpacking, then the
// dashboard starts. When the fresh copy cannot run either, the message names the folder to delete.
TEST_F(Launcher, AMarkerTheSystemRefusesToRunIsUnpackedAfreshOnce) {
  const int port = freePort();
  auto result = launch(launcherPath(), port);
  EXPECT_EQ(result.err, "");
  stopRecorded();
  const std::string marker = root + "/bin/vantle-ai";
  const auto size = fs::file_size(marker);
  fs::remove(marker);
  files::writeFileAtomic(marker, std::string(size, 'x'));
  ::chmod(marker.c_str(), 0755);
  result = launch(launcherPath(), port);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(record + "/dialog"));
  EXPECT_EQ(read(marker), read(buildDir() + "/launcher/app/bin/vantle-ai"));
  stopRecorded();

  fs::remove_all(data + "/Vantle/App");
  std::string archive = buildArchive({{"bin/vantle-ai", "not a program"}}, tmp.path());
  result = launch(launcherCarrying(archive), port);
  EXPECT_EQ(result.exitCode, 0);
  const std::string message = "Vantle couldn't start its local UI.\n\n" + marker +
                              ": Exec format error\n\nDelete the folder " + root +
                              " and open Vantle again.\n\nLog: " + log;
  EXPECT_EQ(result.err, message + "\n");
  EXPECT_EQ(read(record + "/dialog"), "--error\n--no-markup\n--title=Vantle\n--text=" + message + "\n");
}

// Starts 50 ms apart, on a first start and later ones: one dashboard, every browser opened on it.
TEST_F(Launcher, StartsFiftyMillisecondsApartGiveOneDashboardAndEveryBrowserOnIt) {
  const int port = freePort();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    if (round % 3 == 0) fs::remove_all(data + "/Vantle/App");  // racing unpackings as well
    fs::remove_all(record);
    files::ensureDir(record);
    std::vector<process::Result> results(2);
    std::thread first([&] { results[0] = process::run(launchOptions(launcherPath(), port, {})); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread second([&] { results[1] = process::run(launchOptions(launcherPath(), port, {})); });
    first.join();
    second.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(record + "/dialog")) << read(record + "/dialog");
    const std::string url = "http://127.0.0.1:" + std::to_string(recorded()["port"].get<int>());
    EXPECT_TRUE(waitFor([&] { return openedLines().size() >= 2; }));
    EXPECT_EQ(openedLines(), (std::vector<std::string>{url, url}));
    EXPECT_EQ(runningDashboards().size(), 1u);
    stopRecorded();
  }
}

// Something else on the port: the dashboard takes a free one, and later starts find it there.
TEST_F(Launcher, APortHeldByAnotherProgramGivesOneDashboardOfOursOnAFreePort) {
  PlainListener other;
  for (int start = 0; start < 3; ++start) {
    auto result = launch(launcherPath(), other.port);
    EXPECT_EQ(result.err, "");
  }
  const int port = recorded()["port"].get<int>();
  EXPECT_NE(port, other.port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(waitFor([&] { return openedLines().size() >= 3; }));
  EXPECT_EQ(openedLines(), (std::vector<std::string>{url, url, url}));
  EXPECT_EQ(runningDashboards().size(), 1u);
  stopRecorded();
}

// Only a dashboard proven to be this user's gets the browser: its record is this user's private
// file naming this user, and every socket on its port is this user's.
TEST_F(Launcher, ADashboardOfAnotherUserOrAnUntrustedRecordIsPassedOver) {
  if (!runningAsRoot()) GTEST_SKIP() << "a second user needs root (setpriv)";
  PortHolder impostor("own", true);
  PortHolder own("own");
  ASSERT_GT(impostor.port, 0);
  ASSERT_GT(own.port, 0);

  // The other user's program on the port answers as this version.
  auto result = launch(launcherWithAppFolder(), impostor.port);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(started(), desk + "/app/bin/vantle-ai\nui\n--port\n0\n");
  EXPECT_FALSE(fs::exists(record + "/opened"));

  const std::string path = data + "/Vantle/dashboard.json";
  auto recordOf = [](const PortHolder& holder, unsigned uid) {
    return Json{{"address", "127.0.0.1"}, {"port", holder.port}, {"pid", holder.pid()}, {"version", "0.8.0"},
                {"user", "someone"},      {"uid", uid},          {"secret", "00"}};
  };
  struct Case {
    std::string what;
    Json body;
    mode_t mode;
    uid_t owner;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"this user's record of this user's dashboard", recordOf(own, 0), 0600, 0, true},
      {"a record naming the other user's dashboard", recordOf(impostor, 0), 0600, 0, false},
      {"a record that names the other user", recordOf(own, OTHER_USER), 0600, 0, false},
      {"a record others may read", recordOf(own, 0), 0644, 0, false},
      {"a record the other user owns", recordOf(own, 0), 0600, OTHER_USER, false},
  };
  const int port = freePort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(record);
    files::ensureDir(record);
    fs::remove_all(desk);
    files::writeFileAtomic(path, c.body.dump());
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    result = launch(launcherWithAppFolder(), port);
    EXPECT_EQ(result.err, "");
    if (c.opened) {
      EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(own.port) + "\n");
      EXPECT_FALSE(fs::exists(record + "/dashboard.args"));
      continue;
    }
    EXPECT_EQ(started(), desk + "/app/bin/vantle-ai\nui\n--port\n" + std::to_string(port) + "\n");
    EXPECT_FALSE(fs::exists(record + "/opened"));
  }
}

// A shared data folder or a launcher copied into a shared folder: what another user put there is
// never run, and the log is never written through a link.
TEST_F(Launcher, WhatAnotherUserPlantedIsNeitherRunNorWrittenThrough) {
  if (!runningAsRoot()) GTEST_SKIP() << "a second user needs root (setpriv)";
  ::chmod(data.c_str(), 01777);
  files::ensureDir(root + "/bin");
  writeScript(root + "/bin/vantle-ai", FAKE_APP);
  files::writeFileAtomic(root + "/.vantle-files", "0 bin/vantle-ai\n");
  giveToOtherUser(data + "/Vantle");
  auto result = launch(launcherPath(), freePort());
  EXPECT_EQ(result.err,
            "Vantle couldn't unpack its bundled application files.\n\n" + data +
                "/Vantle is not a folder of this user that only this user can change; Vantle will "
                "not use it\n");
  EXPECT_FALSE(fs::exists(record + "/dashboard.args"));

  // The log linked to another file of this user.
  fs::remove_all(data + "/Vantle");
  files::ensureDir(data + "/Vantle");
  const std::string victim = tmp.path() + "/victim.txt";
  files::writeFileAtomic(victim, "mine\n");
  fs::create_symlink(victim, log);
  fs::remove_all(record);
  files::ensureDir(record);
  launch(launcherWithAppFolder(), freePort());
  started();
  EXPECT_EQ(read(victim), "mine\n");

  // An app folder of the other user beside the launcher: the carried application runs instead.
  fs::remove_all(record);
  files::ensureDir(record);
  giveToOtherUser(desk + "/app");
  result = launch(desk + "/vantle-launcher", freePort());
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(record + "/dashboard.args"));
  EXPECT_EQ(recorded()["version"], "0.8.0");
  EXPECT_EQ(runningDashboards().size(), 1u);
  stopRecorded();
}

// The first folder that could not be made is named, with its reason.
TEST_F(Launcher, AReadOnlyDataFolderIsReportedByItsFirstError) {
  ::chmod(data.c_str(), 0555);
  process::Options o = launchOptions(launcherPath(), freePort(), {});
  if (runningAsRoot()) {
    // Root may write anywhere: the start runs as the other user, on folders of theirs.
    ::chmod(tmp.path().c_str(), 0755);
    for (auto dir : {home, data, record}) ASSERT_EQ(::chown(dir.c_str(), OTHER_USER, OTHER_USER), 0);
    o.argv = asOtherUser(o.argv);
  }
  auto result = process::run(o);
  EXPECT_EQ(result.exitCode, 0);
  const std::string message =
      "Vantle couldn't unpack its bundled application files.\n\ncannot create folder " + data +
      "/Vantle: Permission denied";
  EXPECT_EQ(result.err, message + "\n");
  EXPECT_EQ(read(record + "/dialog"), "--error\n--no-markup\n--title=Vantle\n--text=" + message + "\n");
}

TEST_F(Launcher, TheMenuEntryAndIconAreWrittenAndFollowTheLauncher) {
  PortHolder holder("own");
  launch(launcherPath(), holder.port);
  opened();
  const std::string entry = data + "/applications/vantle.desktop";
  auto expected = [](const std::string& exec) {
    return "[Desktop Entry]\nType=Application\nName=Vantle\nGenericName=Coding agent control\n"
           "Comment=Forecast, approve and run coding-agent jobs from a local dashboard\nExec=" +
           exec + "\nIcon=vantle\nTerminal=false\nCategories=Development;\nStartupNotify=false\n";
  };
  EXPECT_EQ(read(entry), expected(launcherPath()));
  EXPECT_EQ(read(data + "/icons/hicolor/scalable/apps/vantle.svg"),
            read(testsDir() + "/../ui/vantle-icon.svg"));

  // Moved into a folder whose name needs quoting in the entry.
  const std::string moved = tmp.path() + "/My Apps 100%";
  files::ensureDir(moved);
  fs::copy_file(launcherPath(), moved + "/vantle-launcher");
  launch(moved + "/vantle-launcher", holder.port);
  EXPECT_EQ(read(entry), expected("\"" + tmp.path() + "/My Apps 100%%/vantle-launcher\""));
}

TEST_F(Launcher, WithoutABrowserOpenerTheAddressIsShownInTheDialog) {
  fs::remove(bin + "/xdg-open");
  PortHolder holder("own");
  auto result = launch(launcherWithAppFolder(), holder.port);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read(record + "/dialog"),
            "--info\n--no-markup\n--title=Vantle\n--text=Vantle is running. Open this address in your "
            "browser:\n\nhttp://127.0.0.1:" +
                std::to_string(holder.port) + "\n");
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
  EXPECT_NE(result.err.find(data + "/Vantle/App: Not a directory\n"), std::string::npos) << result.err;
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

// The launcher must start on a desktop without any library of ours: only the C library's parts.
TEST(LauncherBinary, NeedsNothingBeyondTheCLibrary) {
  auto out = vantle::testing::mustRun({"ldd", launcherPath()}, "/");
  if (out.find("libasan") != std::string::npos) GTEST_SKIP() << "the sanitizer build links its runtimes";
  for (const auto& line : text::split(text::trim(out), '\n')) {
    std::string name = text::trim(line);
    name = name.substr(0, name.find(' '));
    name = name.substr(name.rfind('/') + 1);
    bool allowed = false;
    for (const char* prefix :
         {"linux-vdso.so", "libc.so", "libm.so", "ld-linux", "libpthread.so", "libdl.so"})
      allowed = allowed || name.rfind(prefix, 0) == 0;
    EXPECT_TRUE(allowed) << line;
  }
}

}  // namespace
