// `vantle-ai ui` records where it listens in the user's private file, and `ui --stop` ends the
// dashboard that the record names, through the same path as a stop signal; the record goes with it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../support/cli_fixture.h"
#include "../support/dashboard_server.h"
#include "../support/json_keys.h"

namespace vantle::testing {
namespace {

class UiStop : public PrivateHomeTest {
 protected:
  std::map<std::string, std::string> stopEnv() const {
    auto e = env();
    e["XDG_DATA_HOME"] = home.path() + "/data";
    return e;
  }
  std::string recordPath() const { return home.path() + "/data/Vantle/dashboard.json"; }
};

TEST_F(UiStop, TheRecordNamesTheDashboardAndUiStopEndsIt) {
  DashboardOptions options;
  options.cwd = project.path();
  options.env = stopEnv();
  DashboardServer server(options);
  for (int i = 0; i < 500 && !files::exists(recordPath()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  struct stat st {};
  ASSERT_EQ(::stat(recordPath().c_str(), &st), 0) << server.output();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json record = json::parse(files::readFile(recordPath()).value_or(""));
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"address", "port", "pid", "version", "user", "uid", "secret"}));
  EXPECT_EQ(record["address"], "127.0.0.1");
  EXPECT_EQ(record["port"], server.port());
  EXPECT_EQ(record["pid"], server.pid());
  EXPECT_EQ(record["version"], "0.8.0");
  EXPECT_EQ(record["uid"], ::getuid());
  EXPECT_EQ(record["secret"].get<std::string>().size(), 64u);
  // The page reads the same secret from its own dashboard.
  EXPECT_EQ(server.get("/api/session").json()["stopToken"], record["secret"]);

  auto r = runCli({"ui", "--stop"}, project.path(), stopEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Vantle UI · " + server.url() + " stopped.\n");
  EXPECT_FALSE(files::exists(recordPath())) << "the record goes with its dashboard";

  r = runCli({"ui", "--stop"}, project.path(), stopEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\nVantle error: No running Vantle dashboard of this user was found.\n");
}

}  // namespace
}  // namespace vantle::testing
