// Who may use the dashboard, against `vantle-ai ui --port 0`: only connections of the user who runs
// it (another local user is refused), no request that a browser marks as caused by another site, no
// page of another origin framing it; a project's Git exclude files that are FIFOs, device links or
// linked folders are refused instead of freezing the server or writing elsewhere; idle connections
// cannot use up the descriptors; links in the page folder are not followed; one folder dialog at a
// time; error answers without the JSON library's internals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api_fixture.h"
#include "dashboard/server.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

class Trust : public ApiFixture {
 protected:
  // curl run as `uid` (nobody when not given) against the server: the status code, then the body.
  process::Result curlAs(const std::string& uid, const std::vector<std::string>& args) {
    process::Options o;
    o.argv = {"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "curl", "-s", "-o", "-",
              "-w",      "\n%{http_code}"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.timeoutMs = 30000;
    return process::run(o);
  }
  static std::string statusOf(const process::Result& r) { return r.out.substr(r.out.rfind('\n') + 1); }
};

TEST_F(Trust, AnotherLocalUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root (setpriv)";
  const std::string base = server().url();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"list folders", {base + "/api/folders/list?path=" + percentEncode(project())}},
      {"status", {base + "/api/status"}},
      {"start a job",
       {"-X", "POST", "-H", "Content-Type: application/json", "--data",
        Json{{"task", "Delete everything"}, {"cwd", project()}}.dump(), base + "/api/run"}},
      {"the page", {base + "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = curlAs("65534", c.args);
    ASSERT_EQ(statusOf(r), "403") << r.out << r.err;
    EXPECT_NE(r.out.find("Request refused: this dashboard belongs to another user"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(project()), std::string::npos);
  }
  // The same requests of this user (the launcher's probe, a script) are served.
  auto own = curlAs("0", {base + "/api/status"});
  EXPECT_EQ(statusOf(own), "200") << own.out;
  EXPECT_EQ(server().get("/api/status").json()["version"], "0.8.0");
}

TEST_F(Trust, RequestsThatABrowserMarksAsAnotherSitesAreRefused) {
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"image from another site",
       "/api/status?cwd=" + percentEncode(project()),
       {{"Sec-Fetch-Site", "cross-site"}},
       403},
      {"another port of this machine", "/api/usage", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"in capitals", "/api/models", {{"Sec-Fetch-Site", "Cross-Site"}}, 403},
      {"the page itself", "/api/models", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed into the address bar", "/api/models", {{"Sec-Fetch-Site", "none"}}, 200},
      {"no browser headers (a script)", "/api/models", {}, 200},
      {"a link to the page from elsewhere", "/", {{"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = server().get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.json()["error"], "Request refused: requests from other sites are not allowed");
    }
  }
  // The refused status request did not prepare or inspect anything: the exclude file is untouched.
  EXPECT_EQ(files::readFile(project() + "/.git/info/exclude").value_or("").find(".trelvo/"),
            std::string::npos);
}

TEST_F(Trust, NoAnswerMayBeShownInAnotherOriginsFrame) {
  std::vector<std::pair<const char*, HttpResponse>> answers = {
      {"page", server().get("/")},
      {"route", server().get("/api/models")},
      {"error", server().get("/api/folders/list?path=/no/such")},
      {"refusal", server().get("/api/models", {{"Origin", "http://evil.example"}})},
      {"missing file", server().get("/nothing-here")},
  };
  for (const auto& [name, r] : answers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
  }
}

TEST_F(Trust, ErrorAnswersSayWhatWentWrongWithoutTheLibrarysInternals) {
  HttpResponse r = server().post("/api/objective/preview", "{task");
  EXPECT_EQ(r.status, 500);
  const std::string error = r.json()["error"];
  EXPECT_TRUE(text::startsWith(error, "parse error at line 1, column ")) << error;
}

TEST_F(Trust, HostileExcludeFilesAreRefusedAndTheServerStaysResponsive) {
  const std::string info = project() + "/.git/info";
  const std::string elsewhere = tmp.path() + "/elsewhere";
  files::ensureDir(elsewhere);
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((info + "/exclude").c_str(), 0644), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", info + "/exclude"); }, "symbolic link"},
      {"a linked info folder",
       [&] {
         files::removeAll(info);
         fs::create_directory_symlink(elsewhere, info);
       },
       "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::removeAll(info);
    files::ensureDir(info);
    c.plant();
    for (auto* route : {"status", "prepare"}) {
      SCOPED_TRACE(route);
      HttpResponse r = std::string(route) == "status"
                           ? server().get("/api/status?cwd=" + percentEncode(project()))
                           : server().postJson("/api/project/prepare", Json{{"cwd", project()}});
      EXPECT_EQ(r.status, 500) << r.body;
      const std::string error = r.json()["error"];
      EXPECT_TRUE(text::startsWith(error, "Refusing to ")) << error;
      EXPECT_NE(error.find(c.words), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the linked folder";
    EXPECT_EQ(server().get("/api/models").status, 200);
  }
}

TEST_F(Trust, IdleConnectionsCannotUseUpTheDescriptors) {
  // A dashboard that may open only 64 descriptors; 200 connections that never send a request.
  const std::string wrapper = tmp.path() + "/limited";
  writeText(wrapper, "#!/bin/sh\nulimit -n 64\nexec '" + siblingBinary() + "' \"$@\"\n");
  mustRun({"chmod", "+x", wrapper}, tmp.path());
  DashboardOptions options;
  options.binary = wrapper;
  options.cwd = project();
  options.env = environment();
  options.clearEnv = true;
  DashboardServer limited(options);
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(limited.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  // The oldest idle connections make room: a real request is answered at once, not after the idle
  // time-out.
  HttpResponse r = limited.request("GET", "/api/models", "", {}, 20000);
  EXPECT_EQ(r.status, 200) << r.body;
  for (int fd : idle) ::close(fd);
}

TEST_F(Trust, LinksInThePageFolderAreNotFollowed) {
  const std::string ui = tmp.path() + "/ui";
  const std::string secret = tmp.path() + "/secret";
  files::ensureDir(ui + "/real");
  files::ensureDir(secret);
  writeText(secret + "/key.txt", "private\n");
  writeText(ui + "/index.html", "<p>page</p>");
  writeText(ui + "/real/style.css", "p{}");
  fs::create_symlink(secret + "/key.txt", ui + "/key.txt");
  fs::create_directory_symlink(secret, ui + "/linked");
  ASSERT_EQ(::mkfifo((ui + "/pipe.js").c_str(), 0644), 0);
  EXPECT_EQ(dashboard::staticFile(ui, "/").body, "<p>page</p>");
  EXPECT_EQ(dashboard::staticFile(ui, "/real/style.css").body, "p{}");
  for (const char* path : {"/key.txt", "/linked/key.txt", "/pipe.js", "/real/"}) {
    SCOPED_TRACE(path);
    auto r = dashboard::staticFile(ui, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found");
  }
}

TEST_F(Trust, OneFolderDialogAtATime) {
  // A stand-in zenity that stays open until the test closes it.
  const std::string bin = tmp.path() + "/bin";
  files::ensureDir(bin);
  const std::string opened = tmp.path() + "/opened", release = tmp.path() + "/release";
  writeText(bin + "/zenity", "#!/bin/sh\necho >> '" + opened + "'\nwhile [ ! -e '" + release +
                                 "' ]; do sleep 0.05; done\necho '" + project() + "'\n");
  mustRun({"chmod", "+x", bin + "/zenity"}, tmp.path());
  extraEnv = {{"PATH", bin + ":" + std::string(std::getenv("PATH"))}, {"DISPLAY", ":99"}};

  DashboardServer& dashboard = server();
  HttpResponse first;
  std::thread picking([&] { first = dashboard.post("/api/folders/pick", "{}"); });
  for (int i = 0; i < 600 && !files::exists(opened); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(files::exists(opened));
  HttpResponse second = server().post("/api/folders/pick", "{}");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["error"], "A folder dialog is already open.");
  writeText(release, "");
  picking.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["path"], project());
  EXPECT_EQ(files::readFile(opened).value_or(""), "\n");  // one dialog only
  // Once it closed, the next one may open.
  EXPECT_EQ(server().post("/api/folders/pick", "{}").status, 200);
}

}  // namespace
}  // namespace vantle::testing
