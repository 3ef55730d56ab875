// The command line against hostile files: absurd nesting, broken encodings, torn and odd files.
#include <gtest/gtest.h>

#include "../support/cli_fixture.h"
#include "base/json.h"
#include "base/text.h"

namespace vantle::testing {
namespace {

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class HostileInput : public PrivateHomeTest {
 protected:
  std::string userFile(const std::string& name) const { return home.path() + "/.trelvo/" + name; }
  std::string projectFile(const std::string& name) const { return project.path() + "/.trelvo/" + name; }
};

// Optional per-user files nested far too deep count as absent; the command goes on.
TEST_F(HostileInput, DeeplyNestedOptionalFilesCountAsAbsent) {
  Json catalogue = json::parse(*files::readFile(sourceDir() + "/catalog/models.json"));
  std::string cached = json::dumpCompact(catalogue);
  cached.insert(1, "\"extra\":" + nested(300000) + ",");
  writeText(userFile("catalog.json"), cached);
  writeText(userFile("catalog-meta.json"), "{\"m\":" + nested(300000) + "}");
  writeText(userFile("settings.json"), "{\"s\":" + nested(300000) + "}");
  auto r = run({"models"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_NE(r.out.find("bundled"), std::string::npos) << r.out;
}

// Files that must parse fail with an error, never with a crash.
TEST_F(HostileInput, DeeplyNestedRecordsFailWithAnError) {
  writeText(projectFile("ledger.jsonl"),
            "{\"runId\":\"r1\",\"kind\":\"run_start\",\"x\":" + nested(300000) + "}\n");
  auto history = run({"history"});
  EXPECT_EQ(history.exitCode, 1) << history.out;
  EXPECT_EQ(history.signal, 0);
  EXPECT_EQ(history.err.rfind("\nVantle error: ", 0), 0u) << history.err;

  writeText(projectFile("runs/r1.json"), "{\"runId\":\"r1\",\"x\":" + nested(300000) + "}");
  auto handoff = run({"handoff", "--cwd", project.path(), "--run-id", "r1"});
  EXPECT_EQ(handoff.exitCode, 1) << handoff.out;
  EXPECT_EQ(handoff.signal, 0);
  EXPECT_NE(handoff.err.find("nesting deeper than 512 levels"), std::string::npos) << handoff.err;
}

// A ledger path that is a folder is a read error, not an empty history.
TEST_F(HostileInput, HistoryOfAnUnreadableLedgerIsAnError) {
  files::ensureDir(projectFile("ledger.jsonl"));
  auto r = run({"history"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.err,
            "\nVantle error: Refusing to read " + projectFile("ledger.jsonl") + ": not a regular file\n");
}

// Help needs no working folder; a command that needs one says what is wrong.
TEST_F(HostileInput, ADeletedWorkingFolder) {
  const std::string gone = project.path() + "/gone";
  for (auto [command, code] : {std::pair{"help", 0}, std::pair{"history", 1}}) {
    files::ensureDir(gone);
    process::Options o;
    o.argv = {"/bin/sh", "-c",   "cd \"$1\" && rmdir \"$1\" && exec \"$2\" \"$3\"", "sh", gone,
              binary(),  command};
    o.env = env();
    auto r = process::run(o);
    EXPECT_EQ(r.exitCode, code) << command << r.err;
    if (code == 0) {
      EXPECT_NE(r.out.find("vantle-ai forecast"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err,
                "\nVantle error: The current folder is not available (was it deleted?); pass --cwd.\n");
    }
  }
}

}  // namespace
}  // namespace vantle::testing
