// The Windows platform layer against the real system (under wine here): child processes (argument
// quoting, streams, exit codes, a time-out that ends the whole tree, PATH + PATHEXT search, npm
// shims started without cmd.exe), files (atomic replace while another process holds the file,
// appends, names outside ASCII), the run lock across processes, and the HTTP client (redirects hop
// by hop through the address policy, one total deadline) against a loopback server.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>
// After <utility>.
#include <atomic>
#include <boost/asio.hpp>
#include <map>
#include <thread>

#include "base/digest.h"
#include "base/http_client.h"
#include "base/locale.h"
#include "base/text.h"
#include "base/win32.h"
#include "records/run_state.h"
#include "support.h"
#include "workspace/folders.h"

namespace vantle::testing {
namespace {

namespace asio = boost::asio;

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {
      "plain",     "with space",           "quote\"inside", "trailing\\", "back\\\\\"sl", "",
      "tab\there", "C:\\Program Files\\x", UNICODE_NAME,    "%PATH%",     "a&b|c<d>e^f"};
  std::vector<std::string> argv = {"--print-args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runHelper(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), Json(args)) << r.out;
}

TEST(WindowsProcess, StreamsInputAndExitCodes) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " ✓\n";
  auto cat = runHelper({"--cat"}, big);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.out, big);  // a megabyte both ways, no CR added or dropped

  auto seven = runHelper({"--exit", "7"});
  EXPECT_EQ(seven.exitCode, 7);
  EXPECT_EQ(seven.out, "out\n");
  EXPECT_EQ(seven.err, "err\n");

  std::vector<std::string> lines;
  process::Options o;
  o.argv = {helper(), "--cat"};
  o.stdinData = "first\nsecond\r\nthird";
  auto streamed = process::runStreaming(
      o, [&](std::string_view line) { lines.emplace_back(line); }, [](std::string_view) {});
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));

  try {
    process::Options missing;
    missing.argv = {"no-such-program-anywhere"};
    process::run(missing);
    FAIL() << "a missing program started";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("ENOENT"), std::string::npos) << e.what();
  }
}

TEST(WindowsProcess, TimeOutEndsTheWholeTree) {
  files::TempDir tmp;
  const std::string pidFile = tmp.path() + "\\pids";
  process::Options o;
  o.argv = {helper(), "--tree", pidFile};
  o.timeoutMs = 3000;
  auto r = process::run(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  auto pids = text::split(text::trim(files::readFile(pidFile).value_or("")), ' ');
  ASSERT_EQ(pids.size(), 2u);
  for (const auto& pid : pids)
    EXPECT_TRUE(waitFor([&] { return !process::pidAlive(std::stol(pid)); })) << pid;
}

TEST(WindowsProcess, ChildSpokenToLineByLine) {
  process::Options o;
  o.argv = {helper(), "--cat"};
  process::Child child(o);
  ASSERT_TRUE(child.write("hello ✓\npartial"));
  std::string line;
  process::Child::Stream stream;
  ASSERT_EQ(child.nextLine(timeutil::nowMillis() + 30000, line, stream), process::Child::Status::Line);
  EXPECT_EQ(line, "hello ✓");
  child.closeStdin();
  ASSERT_EQ(child.nextLine(timeutil::nowMillis() + 30000, line, stream), process::Child::Status::Line);
  EXPECT_EQ(line, "partial");
  EXPECT_EQ(child.wait(), 0);
}

// npm installs a global CLI as a .cmd shim beside a node_modules folder; the shim is never run
// through cmd.exe (which would parse the arguments again): its native executable or node with its
// script is started instead.
TEST(WindowsProcess, PathSearchUsesPathextAndStartsShimTargetsDirectly) {
  files::TempDir tmp;
  const std::string bin = tmp.path() + "\\" + UNICODE_NAME;
  files::ensureDir(bin + "\\node_modules\\tool\\bin");
  ASSERT_TRUE(::CopyFileW(win32::widen(helper()).c_str(),
                          win32::widen(bin + "\\node_modules\\tool\\bin\\tool.exe").c_str(), FALSE));
  files::writeFileAtomic(
      bin + "\\tool.cmd",
      "@ECHO off\r\nGOTO start\r\n:start\r\n\"%dp0%\\node_modules\\tool\\bin\\tool.exe\"   %*\r\n");
  // A script shim: node beside it (this helper stands in for node and drops the script's path).
  ASSERT_TRUE(::CopyFileW(win32::widen(helper()).c_str(), win32::widen(bin + "\\node.exe").c_str(), FALSE));
  files::writeFileAtomic(bin + "\\node_modules\\tool\\cli.js", "// the CLI\n");
  files::writeFileAtomic(bin + "\\script.cmd",
                         "@\"%~dp0\\node.exe\"  \"%~dp0\\node_modules\\tool\\cli.js\" %*\r\n");

  const std::string path = bin + ";" + std::getenv("PATH");
  auto found = process::which("tool", path);
  ASSERT_TRUE(found);
  EXPECT_EQ(text::toLower(*found), text::toLower(bin + "\\tool.cmd"));
  EXPECT_FALSE(process::which("tool", "relative;folders"));

  const std::vector<std::string> args = {"--print-args", "a \"quoted\" word", "50%", "x&y"};
  for (const std::string name : {"tool", "script"}) {
    process::Options o;
    o.argv = {name};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["PATH"] = path;
    auto r = process::run(o);
    ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    EXPECT_EQ(json::parse(r.out), Json(std::vector<std::string>(args.begin() + 1, args.end()))) << name;
  }
}

TEST(WindowsFiles, WritesAppendsAndReadsUnderNamesOutsideAscii) {
  files::TempDir tmp;
  const std::string dir = tmp.path() + "\\" + UNICODE_NAME + "\\" + UNICODE_NAME;
  const std::string file = dir + "\\état ✓.json";
  files::writeFileAtomic(file, "{\"a\": 1}\n");
  EXPECT_EQ(files::readFile(file), "{\"a\": 1}\n");
  EXPECT_TRUE(files::isFile(file));
  EXPECT_TRUE(files::isDirectory(dir));
  EXPECT_EQ(files::readRegularFile(file, 100), "{\"a\": 1}\n");
  EXPECT_THROW(files::readRegularFile(file, 3), Error);

  const std::string ledger = dir + "\\ledger.jsonl";
  files::writeFileAtomic(ledger, "{\"torn\":");  // a crash cut the last line short
  files::appendLine(ledger, "{\"n\":1}");
  files::appendLine(ledger, "{\"n\":2}");
  EXPECT_EQ(files::readFile(ledger), "{\"torn\":\n{\"n\":1}\n{\"n\":2}\n");

  // Listing gives the names back as they were written.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(files::toPath(dir)))
    names.push_back(files::fromPath(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ledger.jsonl", "état ✓.json"}));
  EXPECT_EQ(files::absolutePath(UNICODE_NAME, dir), dir + "\\" + UNICODE_NAME);
}

// The code above the platform layer turns the same UTF-8 text into system paths: the folder
// finder's listing and the saved runs of a project whose path is outside ASCII.
TEST(WindowsFiles, FolderListingAndSavedRunsUnderNamesOutsideAscii) {
  files::TempDir tmp;
  const std::string root = tmp.path() + "\\" + UNICODE_NAME;
  const std::string project = root + "\\projet é";
  files::writeFileAtomic(project + "\\package.json", "{}");
  files::ensureDir(root + "\\日本");

  const workspace::FolderListing listing = workspace::listFolders(root);
  EXPECT_EQ(listing.path, root);
  EXPECT_EQ(listing.parent, tmp.path());
  ASSERT_EQ(listing.folders.size(), 2u);
  EXPECT_EQ(listing.folders[0].name, "projet é");
  EXPECT_EQ(listing.folders[0].path, project);
  EXPECT_EQ(listing.folders[0].projectScore, 2);
  EXPECT_EQ(listing.folders[1].name, "日本");

  records::saveRunState(project,
                        Json{{"runId", "r1"}, {"status", "paused"}, {"task", "Fix it"}, {"nextIndex", 0}});
  const auto runs = records::listRunStates(project);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(records::runId(runs[0]), "r1");
  // The records went into the project itself, not into a sibling with a mangled name.
  EXPECT_EQ(workspace::listFolders(root).folders.size(), 2u);
  EXPECT_TRUE(files::isFile(records::runStatePath(project, "r1")));
  EXPECT_TRUE(files::isFile(project + "\\.trelvo\\runs\\r1.json"));
}

TEST(WindowsFiles, ReplaceWaitsForAReaderThatHoldsTheFile) {
  files::TempDir tmp;
  const std::string file = tmp.path() + "\\state.json";
  files::writeFileAtomic(file, "old");
  // A reader (a virus scanner, an editor) holding the file without sharing its deletion.
  HANDLE held = ::CreateFileW(win32::widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    ::Sleep(300);
    ::CloseHandle(held);
  });
  EXPECT_NO_THROW(files::writeFileAtomic(file, "new"));
  release.join();
  EXPECT_EQ(files::readFile(file), "new");
  // No temporary file is left behind.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(files::toPath(tmp.path())))
    entries += !entry.path().empty();
  EXPECT_EQ(entries, 1u);
}

TEST(WindowsFiles, LockIsHeldAcrossProcessesUntilItsOwnerLetsGo) {
  files::TempDir tmp;
  const std::string path = tmp.path() + "\\" + UNICODE_NAME + ".lock";
  process::Options o;
  o.argv = {helper(), "--lock", path};
  process::Child holder(o);
  std::string line;
  process::Child::Stream stream;
  ASSERT_EQ(holder.nextLine(timeutil::nowMillis() + 30000, line, stream), process::Child::Status::Line);
  ASSERT_EQ(line, "locked");

  EXPECT_TRUE(files::fileLocked(path));
  int fd = -1;
  std::string error;
  EXPECT_EQ(files::lockFile(path, fd, error), files::LockResult::Busy);

  holder.closeStdin();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_FALSE(files::fileLocked(path));
  ASSERT_EQ(files::lockFile(path, fd, error), files::LockResult::Taken) << error;
  files::closeLock(fd);
}

TEST(WindowsSystem, DigestRandomAndLocale) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string id = uuidV4();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(uuidV4(), id);
  EXPECT_EQ(locale::lowerCase("ÀÉÎ ΩΜΈΓΑ ABC"), "àéî ωμέγα abc");
  EXPECT_LT(locale::compareNames("apple", "Banana"), 0);
  EXPECT_LT(locale::compareNames("Zebra", "zulu"), 0);
  EXPECT_FALSE(locale::localDateTime(1700000000000).empty());
  // Ill-formed UTF-8 becomes one replacement character per maximal bad sequence.
  EXPECT_EQ(text::sanitizeUtf8("a\xC3(b\xE2\x82z\xF0\x9F\x98\x80"), "a\xEF\xBF\xBD(b\xEF\xBF\xBDz😀");
  EXPECT_EQ(text::utf16Length("a😀é"), 4u);
}

// A small HTTP server on 127.0.0.1 that answers from a table: path -> raw response (or a delay).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
    waitFor([this] { return answering_ == 0; });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ++answering_;
      std::thread([this, socket = std::move(socket)]() mutable {
        answer(std::move(socket));
        --answering_;
      }).detach();
    }
  }
  void answer(asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const std::string path = text::split(head.substr(0, head.find("\r\n")), ' ').at(1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    auto it = answers_.find(path);
    std::string response =
        it == answers_.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : it->second;
    if (response.rfind("sleep ", 0) == 0) {
      ::Sleep(std::stoi(response.substr(6)));
      response = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate";
    }
    // One answer per connection, said so: the client must not send a second request on it.
    response.insert(response.find("\r\n") + 2, "Connection: close\r\n");
    asio::write(socket, asio::buffer(response), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answering_{0};
  std::map<std::string, std::string> answers_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string redirectTo(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(WindowsHttp, RedirectsHopByHopThroughThePolicyWithinOneDeadline) {
  LoopbackServer server({{"/start", redirectTo("/next?x=1")},
                         {"/next?x=1", redirectTo("final")},
                         {"/final", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\ndone!"},
                         {"/away", redirectTo("http://127.0.0.2:9/elsewhere")},
                         {"/loop", redirectTo("/loop")},
                         {"/slow", "sleep 3000"}});
  std::vector<std::string> seen;
  auto policy = [&](const std::string& url) {
    seen.push_back(url);
    return url.rfind("http://127.0.0.1:", 0) == 0;
  };
  auto r = http::get(server.url("/start"), {{"Authorization", "Bearer secret"}}, 10000, policy);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "done!");
  EXPECT_EQ(seen,
            (std::vector<std::string>{server.url("/start"), server.url("/next?x=1"), server.url("/final")}));
  for (const auto& request : server.requests())
    EXPECT_NE(text::toLower(request).find("authorization: bearer secret"), std::string::npos);

  auto refused = http::get(server.url("/away"), {}, 10000, policy);
  EXPECT_EQ(refused.error, "redirect to http://127.0.0.2:9/elsewhere refused");
  EXPECT_EQ(http::get(server.url("/loop"), {}, 10000, policy).error, "too many redirects");

  auto slow = http::get(server.url("/slow"), {}, 1000, policy);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.error, "Operation timed out after 1000 milliseconds");

  auto big = http::get(server.url("/final"), {}, 10000, nullptr, 3);
  EXPECT_NE(big.error.find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace vantle::testing
