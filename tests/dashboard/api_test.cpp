// The dashboard's API over real HTTP against `vantle-ai ui --port 0`: the status route, request
// conventions and error answers, the same-site refusals and what must still pass, static files, the
// folder routes on real trees, the picker, project preparation, models, history, usage, preview and
// plan, and start-up on a port in use.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/json_keys.h"
#include "api_fixture.h"
#include "records/run_state.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// gtest builds a fresh fixture for each test, so each test starts its own dashboard on the first
// call to `server()`.
class ApiTest : public ApiFixture {};

TEST_F(ApiTest, StatusNamesAProjectWhenAskedOrWhenARunIsPausedThere) {
  HttpResponse bare = server().get("/api/status");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.header("content-type"), "application/json; charset=utf-8");
  // The length header must equal the body's byte count.
  EXPECT_EQ(bare.header("content-length"), std::to_string(bare.body.size()));
  Json status = bare.json();
  // The member names are compared as a vector, so their order in the answer is checked too.
  EXPECT_EQ(keysOf(status), (std::vector<std::string>{"version", "provider", "catalog", "providers", "cwd",
                                                      "repo", "project", "providerCli"}));
  EXPECT_EQ(status["version"], "0.8.0");
  EXPECT_EQ(status["provider"], "codex");
  // The catalogue is the bundled one because the fixture's environment allows no download.
  EXPECT_EQ(status["catalog"]["source"], "bundled");
  ASSERT_TRUE(status["providers"].is_array());
  const Json& codexSummary = status["providers"][0];
  EXPECT_EQ(codexSummary["id"], "codex");
  EXPECT_TRUE(codexSummary["models"].contains("max"));
  EXPECT_TRUE(codexSummary["allModels"].is_object());
  // With no `cwd` asked for and no paused run, the status names no folder, repository or project.
  EXPECT_TRUE(status["cwd"].is_null());
  EXPECT_TRUE(status["repo"].is_null());
  EXPECT_TRUE(status["project"].is_null());

  // An empty `cwd` and one of two encoded spaces count as absent, so blank values are trimmed
  // before use.
  EXPECT_TRUE(server().get("/api/status?cwd=").json()["cwd"].is_null());
  EXPECT_TRUE(server().get("/api/status?cwd=%20%20").json()["cwd"].is_null());
  // An explicit folder is inspected as a Git repository, but `project` stays null because nothing
  // has prepared it yet.
  Json asked = server().get("/api/status?cwd=" + percentEncode(project())).json();
  EXPECT_EQ(asked["cwd"], project());
  EXPECT_EQ(asked["repo"]["isGitRepo"], true);
  EXPECT_TRUE(asked["project"].is_null());

  // An unknown folder is a 500 whose message names the absolute path asked for.
  HttpResponse missing = server().get("/api/status?cwd=" + percentEncode(project() + "/gone"));
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["error"], "Project directory not found: " + project() + "/gone");

  // A paused run state saved in the project makes the plain status name that folder without any
  // query.
  records::saveRunState(project(), Json{{"runId", "r-1"}, {"status", "paused"}, {"task", "t"}});
  EXPECT_EQ(server().get("/api/status").json()["cwd"], project());
}

// Each case gives a method, target, body and headers with the expected status and error text; a
// 404 is checked as a plain body, other errors as JSON.
TEST_F(ApiTest, RequestConventionsAndErrors) {
  struct Case {
    const char* name;
    std::string method, target, body;
    Headers headers;
    int status;
    std::string error;  // the `error` member, or the plain body of a 404
  };
  const std::string kJson = "application/json";
  const std::vector<Case> cases = {
      {"wrong method is a static miss", "GET", "/api/objective/forecast", "", {}, 404, "Not found"},
      {"trailing slash", "GET", "/api/models/", "", {}, 404, "Not found"},
      {"letter case", "GET", "/API/MODELS", "", {}, 404, "Not found"},
      {"percent-encoded path", "GET", "/api/mod%65ls", "", {}, 404, "Not found"},
      {"dots in a path", "GET", "/a..b", "", {}, 400, "Invalid path"},
      {"encoded dots", "GET", "/..%2f..%2fetc/passwd", "", {}, 400, "Invalid path"},
      {"double slash", "GET", "//etc/passwd", "", {}, 404, "Not found"},
      {"body is not JSON", "POST", "/api/objective/preview", "{task", {{"Content-Type", kJson}}, 500, ""},
      {"body is a list",
       "POST",
       "/api/objective/preview",
       "[1,2]",
       {{"Content-Type", kJson}},
       400,
       "Request body must be a JSON object"},
      {"body is a string",
       "POST",
       "/api/objective/preview",
       "\"x\"",
       {{"Content-Type", kJson}},
       400,
       "Request body must be a JSON object"},
      {"task of the wrong type",
       "POST",
       "/api/objective/preview",
       "{\"task\":5}",
       {{"Content-Type", kJson}},
       400,
       "task must be a string"},
      {"blank objective",
       "POST",
       "/api/objective/preview",
       "{\"task\":\"  \"}",
       {{"Content-Type", kJson}},
       400,
       "Objective is required"},
      {"blank forecast objective",
       "POST",
       "/api/objective/forecast",
       "{\"task\":\" \\n \"}",
       {{"Content-Type", kJson}},
       400,
       "Objective is required"},
      {"empty body is an empty record",
       "POST",
       "/api/objective/forecast",
       "",
       {{"Content-Type", kJson}},
       400,
       "Objective is required"},
      {"form body",
       "POST",
       "/api/objective/forecast",
       "task=x",
       {{"Content-Type", "text/plain"}},
       415,
       "Request body must be sent as application/json"},
      {"no content type",
       "POST",
       "/api/project/prepare",
       "{}",
       {},
       415,
       "Request body must be sent as application/json"},
      {"missing required folder",
       "POST",
       "/api/plan",
       "{\"cwd\":\"/no/such/folder\"}",
       {{"Content-Type", kJson}},
       500,
       "Project directory not found: /no/such/folder"},
      {"relative folder resolved against the working folder",
       "POST",
       "/api/plan",
       "{\"cwd\":\"gone\"}",
       {{"Content-Type", kJson}},
       500,
       "Project directory not found: " + project() + "/gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = server().request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A 404 is plain text with no content type, while every other refusal is a JSON object with an
    // `error` member.
    if (c.status == 404) {
      EXPECT_EQ(r.body, c.error);
      EXPECT_FALSE(r.hasHeader("content-type"));
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    } else {
      // An empty expected error means only that some message is present, as for the unparsable
      // body, whose parser text is not fixed here.
      EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
    }
  }
  // The charset parameter is fine.
  EXPECT_EQ(server()
                .post("/api/objective/preview", "{\"task\":\"Fix the login page\"}",
                      {{"Content-Type", "application/json; charset=utf-8"}})
                .status,
            200);
}

TEST_F(ApiTest, OversizedAndHostileBodiesAreRefusedWithoutHarm) {
  // 1,000,000 characters pass (three bytes each, 3 MB); more fail.
  std::string euros;
  // The wrapper `{"task":"` plus `"}` is 11 characters, so this body is exactly 1,000,000
  // characters but 2,999,978 bytes; the next body is 1,000,011 characters of one byte each and
  // fails, so the limit counts characters, not bytes.
  for (int i = 0; i < 1000000 - 11; ++i) euros += "\xE2\x82\xAC";
  HttpResponse fits = server().post("/api/objective/preview", "{\"task\":\"" + euros + "\"}");
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);
  HttpResponse over =
      server().post("/api/objective/preview", "{\"task\":\"" + std::string(1000000, 'a') + "\"}");
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.json()["error"], "request too large");
  // `8 << 20` is 8,388,608 spaces, far past the limit; the answer is still a JSON error, not a
  // dropped connection.
  HttpResponse huge = server().post("/api/objective/preview", std::string(8 << 20, ' '));
  EXPECT_EQ(huge.status, 500);
  EXPECT_EQ(huge.json()["error"], "request too large");

  // 400,000 nested brackets must be answered either way; the test only rules out a crash or hang.
  HttpResponse deep =
      server().post("/api/objective/preview", std::string(400000, '[') + std::string(400000, ']'));
  EXPECT_TRUE(deep.status == 400 || deep.status == 500) << deep.status;
  // Bytes 0xFF 0xFE are not valid UTF-8; the server may accept or refuse them, but it must answer.
  HttpResponse broken = server().post("/api/objective/preview", "{\"task\":\"\xff\xfe bad\"}");
  EXPECT_TRUE(broken.status == 200 || broken.status == 500) << broken.body;
  // Long paths: a long one is a static miss, one past the header limit a bad request.
  EXPECT_EQ(server().get("/" + std::string(10000, 'a') + "%00").status, 404);
  // 70,000 characters in the request line is past the header limit and gets 400, while 10,000 plus
  // an encoded NUL above is only a static miss.
  EXPECT_EQ(server().get("/" + std::string(70000, 'a')).status, 400);
  // A malformed request line is answered, and the server goes on.
  HttpConnection raw(server().port());
  raw.send("NONSENSE\r\n\r\n");
  HttpResponse answer;
  // `readHead` must see a status line within its limit of 30000, or the test stops here.
  ASSERT_TRUE(raw.readHead(answer, 30000));
  EXPECT_EQ(answer.status, 400);
  // A later request on a new connection still succeeds, so the bad line did not stop the server.
  EXPECT_EQ(server().get("/api/models").status, 200);
}

// Only the dashboard's own Host and Origin values pass; every request here goes to a route that
// would otherwise answer 200.
TEST_F(ApiTest, OnlyThisDashboardsHostAndOriginPass) {
  const std::string port = std::to_string(server().port());
  struct Case {
    const char* name;
    Headers headers;
    int status;
  };
  // "own address" sends the client's default headers; localhost is matched without regard to case,
  // the port must be present and equal, and a `null` or https origin is refused.
  const std::vector<Case> cases = {
      {"own address", {}, 200},
      {"localhost", {{"Host", "localhost:" + port}}, 200},
      {"localhost in capitals", {{"Host", "LOCALHOST:" + port}}, 200},
      {"IPv6 loopback", {{"Host", "[::1]:" + port}}, 200},
      {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"own origin by name", {{"Origin", "http://localhost:" + port}}, 200},
      {"rebinding host", {{"Host", "evil.example:" + port}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"no port", {{"Host", "127.0.0.1"}}, 403},
      {"no host", {{"Host", ""}}, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"other scheme", {{"Origin", "https://127.0.0.1:" + port}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = server().request("GET", "/api/models", "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refusal is JSON with a message, unlike the plain-text 404.
    if (c.status == 403) {
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
      EXPECT_FALSE(r.json()["error"].get<std::string>().empty());
    }
  }
  // A cross-site form post never reaches the route: nothing is prepared.
  const std::string plain = tmp.path() + "/plain";
  files::ensureDir(plain);
  // The body is valid JSON for the route, but with a foreign origin and text/plain it gets 403,
  // not 415, so the origin check comes before the content-type check.
  HttpResponse form = server().request("POST", "/api/project/prepare", "{\"cwd\":\"" + plain + "\"}",
                                       {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(form.status, 403);
  // No `.git` in the folder shows the prepare step never ran.
  EXPECT_FALSE(files::exists(plain + "/.git"));
  // Static files are guarded as well.
  EXPECT_EQ(server().request("GET", "/", "", {{"Host", "evil.example"}}).status, 403);
}

// The root path serves `ui/index.html` from the source tree with caching turned off.
TEST_F(ApiTest, StaticFilesComeFromTheUiFolder) {
  HttpResponse page = server().get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.body, files::readFile(sourceDir() + "/ui/index.html").value_or("?"));
  // The query string is ignored when the static file is looked up.
  HttpResponse direct = server().get("/index.html?v=1");
  EXPECT_EQ(direct.body, page.body);
}

TEST_F(ApiTest, FolderRoutesBrowseAndSearchRealTrees) {
  const std::string odd = project() + "/with space ü";
  files::ensureDir(odd + "/src");
  writeText(odd + "/package.json", "{}");
  files::ensureDir(project() + "/.hidden");
  files::ensureDir(tmp.path() + "/outside");
  // A symlink inside the project points to a folder outside it.
  fs::create_directory_symlink(tmp.path() + "/outside", project() + "/linked");

  // The roots begin with the server's folder, named by its last path part, and end with the home
  // folder.
  Json roots = server().get("/api/folders/roots").json();
  EXPECT_EQ(roots["platform"], "linux");
  EXPECT_EQ(roots["roots"][0]["path"], project());
  EXPECT_EQ(roots["roots"][0]["name"], "project");
  EXPECT_EQ(roots["roots"].back()["name"], "Home");

  Json listing = server().get("/api/folders/list").json();  // the server's folder
  EXPECT_EQ(listing["path"], project());
  // The parent is the fixture's temp folder that holds the project.
  EXPECT_EQ(listing["parent"], tmp.path());
  EXPECT_EQ(listing["projectScore"], 5);  // .git and tests
  // Exactly two folders are listed, so `.git`, `.hidden` and the symlink `linked` are all left
  // out; "with space ü" comes before "tests" even though its name sorts later.
  ASSERT_EQ(listing["folders"].size(), 2u) << listing.dump();
  EXPECT_EQ(listing["folders"][0]["name"], "with space ü");
  EXPECT_EQ(listing["folders"][0]["projectScore"], 3);
  EXPECT_EQ(listing["folders"][1]["name"], "tests");

  Json inner = server().get("/api/folders/list?path=" + percentEncode(odd)).json();
  EXPECT_EQ(inner["path"], odd);
  // In the query, `+` decodes as a space and `%C3%BC` as ü, giving the same folder as the fully
  // encoded path.
  Json plus =
      server().get("/api/folders/list?path=" + percentEncode(project()) + "/with+space+%C3%BC").json();
  EXPECT_EQ(plus["path"], odd);
  // A missing path is a 500 naming that path.
  HttpResponse gone = server().get("/api/folders/list?path=/no/such/place");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.json()["error"], "Project directory not found: /no/such/place");

  // The query " SPACE " comes back trimmed and lowercased as "space".
  Json search = server().get("/api/folders/search?q=%20SPACE%20").json();
  EXPECT_EQ(search["query"], "space");
  // Its src folder matches by its whole path, after the folder whose own name matches.
  ASSERT_EQ(search["results"].size(), 2u) << search.dump();
  EXPECT_EQ(search["results"][0]["path"], odd);
  EXPECT_EQ(search["results"][1]["path"], odd + "/src");
  // `visited` counts folders walked; at least the two results were visited.
  EXPECT_GE(search["visited"].get<int>(), 2);
  // Without `q` the query is empty and a single result comes back.
  Json all = server().get("/api/folders/search").json();
  EXPECT_EQ(all["query"], "");
  EXPECT_EQ(all["results"].size(), 1u);
}

// The fixture clears the environment, so there is no desktop and the picker reports "unavailable"
// with a null path.
TEST_F(ApiTest, PickerAnswersUnavailableWithoutADesktop) {
  Json picked = server().post("/api/folders/pick", "{}").json();
  EXPECT_TRUE(picked["path"].is_null());
  EXPECT_EQ(picked["method"], "unavailable");
  // A missing start folder is still a 500 without a desktop, so `startPath` is checked before any
  // picker is looked for; a blank one counts as absent.
  HttpResponse missing = server().post("/api/folders/pick", "{\"startPath\":\"/no/such/start\"}");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["error"], "Project directory not found: /no/such/start");
  EXPECT_EQ(server().post("/api/folders/pick", "{\"startPath\":\"   \"}").status, 200);
}

TEST_F(ApiTest, PickerUsesZenityOnALinuxDesktop) {
  // A stand-in zenity: logs its arguments, answers with the file's text and exit status.
  const std::string bin = tmp.path() + "/bin";
  files::ensureDir(bin);
  // The script appends its arguments to `zenity.log`, prints `zenity.answer` and exits with the
  // number in `zenity.status`, so each step below sets both files first.
  writeText(bin + "/zenity", "#!/bin/sh\necho \"$@\" >> \"" + tmp.path() + "/zenity.log\"\ncat \"" +
                                 tmp.path() + "/zenity.answer\"\nexit $(cat \"" + tmp.path() +
                                 "/zenity.status\")\n");
  mustRun({"chmod", "+x", bin + "/zenity"}, tmp.path());
  // `extraEnv` must be set before the first `server()` call, since the server takes its
  // environment when it starts; the prepended PATH finds this script first and DISPLAY makes a
  // desktop appear present.
  extraEnv = {{"PATH", bin + ":" + std::string(std::getenv("PATH"))}, {"DISPLAY", ":99"}};

  writeText(tmp.path() + "/zenity.answer", project() + "\n");
  writeText(tmp.path() + "/zenity.status", "0");
  // The dialog is opened at the start folder with a trailing slash in `--filename=`, and the
  // printed line, minus its newline, becomes the chosen path.
  Json chosen = server().postJson("/api/folders/pick", Json{{"startPath", project()}}).json();
  EXPECT_EQ(chosen["path"], project());
  EXPECT_EQ(chosen["method"], "native");
  EXPECT_NE(files::readFile(tmp.path() + "/zenity.log").value_or("").find("--filename=" + project() + "/"),
            std::string::npos);

  // Exit status 1 with empty output is read as a cancel, not an error.
  writeText(tmp.path() + "/zenity.answer", "");
  writeText(tmp.path() + "/zenity.status", "1");
  Json cancelled = server().post("/api/folders/pick", "{}").json();
  EXPECT_TRUE(cancelled["path"].is_null());
  EXPECT_EQ(cancelled["method"], "cancelled");

  // A picked file, here the fixture's `codex` executable, is refused because it is not a folder.
  writeText(tmp.path() + "/zenity.answer", tmp.path() + "/codex\n");
  writeText(tmp.path() + "/zenity.status", "0");
  HttpResponse file = server().post("/api/folders/pick", "{}");
  EXPECT_EQ(file.status, 500);
  EXPECT_EQ(file.json()["error"],
            "Native folder picker returned a non-directory path: " + tmp.path() + "/codex");
}

// Preparing a plain folder through the API answers with the action, the folder and a fresh status
// that now shows a repository and a project.
TEST_F(ApiTest, PrepareMakesAPlainFolderAProject) {
  const std::string plain = tmp.path() + "/plain";
  writeText(plain + "/notes.txt", "hello\n");
  HttpResponse r = server().postJson("/api/project/prepare", Json{{"cwd", plain}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json prepared = r.json();
  EXPECT_EQ(prepared["action"], "prepared");
  EXPECT_EQ(prepared["cwd"], plain);
  EXPECT_EQ(prepared["status"]["cwd"], plain);
  EXPECT_EQ(prepared["status"]["repo"]["isGitRepo"], true);
  EXPECT_TRUE(prepared["status"]["project"].is_object());
  // The metadata file is written inside the prepared folder.
  EXPECT_TRUE(files::exists(plain + "/.trelvo/project.json"));
}

TEST_F(ApiTest, ModelsHistoryUsageAndCatalogue) {
  Json models = server().get("/api/models").json();
  EXPECT_EQ(keysOf(models),
            (std::vector<std::string>{"source", "version", "updatedAt", "checkedAt", "stale", "providers"}));

  // Without `cwd` the history holds only an empty `summaries` list; with one, a non-numeric
  // `limit` is tolerated and a `path` is added.
  EXPECT_EQ(server().get("/api/history").json(), Json({{"summaries", Json::array()}}));
  Json history = server().get("/api/history?cwd=" + percentEncode(project()) + "&limit=abc").json();
  EXPECT_EQ(history["path"].is_string(), true);
  EXPECT_TRUE(history["summaries"].is_array());

  Json usage = server().get("/api/usage").json();
  EXPECT_EQ(usage["provider"], "codex");
  EXPECT_EQ(usage["available"], true);
  // Usage defaults to codex; claude is accepted as a known provider.
  EXPECT_EQ(server().get("/api/usage?provider=claude").json()["provider"], "claude");
  HttpResponse unknown = server().get("/api/usage?provider=nope");
  EXPECT_EQ(unknown.status, 500);
  // An unknown provider is a 500 whose message contains the name in quotes.
  EXPECT_NE(unknown.json()["error"].get<std::string>().find("Unknown provider 'nope'"), std::string::npos);

  // A refresh answers 200 and reports whether anything was `updated`, even with downloads turned
  // off.
  HttpResponse refresh = server().post("/api/catalog/refresh");
  EXPECT_EQ(refresh.status, 200) << refresh.body;
  EXPECT_TRUE(refresh.json().contains("updated"));
}

TEST_F(ApiTest, PreviewAndPlanRouteWithoutRunningAnything) {
  Json preview =
      server()
          .postJson("/api/objective/preview", Json{{"task", "Fix the login page"}, {"cwd", project()}})
          .json();
  EXPECT_EQ(preview["provider"], "codex");
  EXPECT_TRUE(preview["objective"].is_object());
  EXPECT_TRUE(preview["route"].contains("tier"));

  // Without `cwd` the plan uses the server's own folder as the repository.
  Json plan = server().postJson("/api/plan", Json{{"task", "Refactor"}, {"mode", "quality"}}).json();
  EXPECT_EQ(plan["mode"], "quality");
  EXPECT_EQ(plan["provider"], "codex");
  EXPECT_EQ(plan["repo"]["cwd"], project());
  EXPECT_TRUE(plan["route"].is_object());
  // No ledger file appears, so preview and plan record nothing in the project.
  EXPECT_FALSE(files::exists(project() + "/.trelvo/ledger.jsonl"));
}

TEST_F(ApiTest, PortInUseNamesTheNextPort) {
  // Starting the first server first makes sure its port is taken.
  const int port = server().port();
  auto r = runCli({"ui", "--port", std::to_string(port), "--no-open"}, tmp.path(), environment());
  EXPECT_EQ(r.exitCode, 1);
  // The error names the busy port and suggests the next one, port + 1.
  EXPECT_NE(
      r.err.find(
          "Vantle error: Port " + std::to_string(port) +
          " is already in use. Another Vantle/Trelvo UI may still be running. Try 'vantle-ai ui --port " +
          std::to_string(port + 1) + "' or stop the existing process."),
      std::string::npos)
      << r.err;
  // The first server's output still shows its start-up banner, so the failed second start did not
  // disturb it.
  const std::string out = server().output();
  EXPECT_NE(
      out.find("Vantle UI · http://127.0.0.1:" + std::to_string(port) +
               "\n"
               "Forecast & approval · automatic intelligence routing\n"
               "Local only · source code stays on this machine unless your selected coding provider sends "
               "context for inference.\n"),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace vantle::testing
