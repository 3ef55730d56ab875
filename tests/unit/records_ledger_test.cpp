// Ledger: entry layout, per-run reads, torn-append recovery and concurrent appenders.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "../support/json_keys.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "records/ledger.h"

using namespace vantle;
using namespace vantle::records;
namespace fs = std::filesystem;

namespace {

using vantle::testing::keysOf;

}  // namespace

// Constructing a Ledger creates the hidden folder before anything is written. add returns the
// entry exactly as stored, with at, runId and kind moved ahead of the caller's own keys.
TEST(Ledger, EntriesBeginWithAtRunIdAndKind) {
  files::TempDir dir;
  Ledger ledger(ledgerPath(dir.path() + "/project"), "run-1");
  EXPECT_TRUE(fs::is_directory(dir.path() + "/project/.trelvo"));  // the folder is made up front
  EXPECT_TRUE(ledger.read().empty());

  auto written = ledger.add(Json{{"task", "Fix"}, {"kind", "run_start"}, {"mode", "automatic"}});
  // The caller gave kind second, after task, but it comes third here. The three header keys lead,
  // and task and mode keep the order the caller gave them.
  EXPECT_EQ(keysOf(written), (std::vector<std::string>{"at", "runId", "kind", "task", "mode"}));
  auto text = files::readFile(ledger.path()).value();
  // Each add writes one compact JSON line ended by a newline, so the whole file equals the dumped
  // entry plus "\n".
  EXPECT_EQ(text, json::dumpCompact(written) + "\n");
  auto entries = ledger.read();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], written);
  EXPECT_EQ(entries[0]["runId"], "run-1");
  // Only the length of the stamp is checked, because its value depends on the clock.
  EXPECT_EQ(entries[0]["at"].get<std::string>().size(), 24u);
}

// Two Ledger objects on one path share one file. read returns every line in append order whatever
// the bound id, while readCurrent keeps only entries whose runId equals the id the object was
// built with.
TEST(Ledger, ReadCurrentKeepsOnlyTheBoundRunInFileOrder) {
  files::TempDir dir;
  std::string path = ledgerPath(dir.path());
  Ledger a(path, "a"), b(path, "b");
  a.add(Json{{"kind", "run_start"}, {"n", 1}});
  b.add(Json{{"kind", "run_start"}, {"n", 2}});
  a.add(Json{{"kind", "run"}, {"n", 3}});
  b.add(Json{{"kind", "run_complete"}, {"n", 4}});
  // Reduces entries to their n values so the order can be compared as plain numbers.
  auto ns = [](const std::vector<LedgerEntry>& es) {
    std::vector<int> out;
    for (const auto& e : es) out.push_back(e["n"].get<int>());
    return out;
  };
  EXPECT_EQ(ns(a.read()), (std::vector<int>{1, 2, 3, 4}));
  // The adds were interleaved: a wrote 1 and 3, b wrote 2 and 4. So each readCurrent sees only its
  // own pair, still in file order.
  EXPECT_EQ(ns(a.readCurrent()), (std::vector<int>{1, 3}));
  EXPECT_EQ(ns(b.readCurrent()), (std::vector<int>{2, 4}));
}

// A malformed line that ends in a newline counts as damage, unlike a torn final fragment. So both
// readers throw rather than skip it, even though a valid entry follows.
TEST(Ledger, DamagedCompleteLineFailsTheRead) {
  files::TempDir dir;
  Ledger ledger(ledgerPath(dir.path()), "r");
  ledger.add(Json{{"kind", "run"}});
  // appendLine bypasses the Ledger and puts a complete but unparsable line between two valid
  // entries.
  files::appendLine(ledger.path(), "{garbage");
  ledger.add(Json{{"kind", "run"}});
  EXPECT_THROW(ledger.read(), Error);
  EXPECT_THROW(ledger.readCurrent(), Error);
  // Empty lines are only spacing.
  EXPECT_EQ(parseLedgerText("\n{\"a\":1}\n\n\n{\"a\":2}\n").size(), 2u);
}

// A crash can cut an append anywhere in its line. Whatever the cut, the ledger stays readable, and
// the next append neither glues onto the fragment nor makes later reads fail.
TEST(Ledger, SurvivesAnAppendCutAtEveryByte) {
  files::TempDir dir;
  std::string path = ledgerPath(dir.path());
  {
    Ledger ledger(path, "r");
    ledger.add(Json{{"kind", "run_start"}, {"task", "caf\xC3\xA9 \"quoted\""}});
    ledger.add(Json{{"kind", "run"}, {"estimatedCredits", 1.25}, {"usage", {{"input_tokens", 10}}}});
  }
  const std::string full = files::readFile(path).value();
  // Searching backward from size - 2 steps over the trailing newline and finds the newline that
  // ends the first entry; + 1 moves to where the last entry starts.
  const size_t lastStart = full.rfind('\n', full.size() - 2) + 1;
  // If the last entry is 40 bytes plus its newline, lastLength is 41. cut then runs 0..41,
  // covering an empty cut, every partial line, the line without its newline, and the whole line.
  const size_t lastLength = full.size() - lastStart;  // with its newline
  for (size_t cut = 0; cut <= lastLength; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // The whole file is replaced with the truncated prefix to stand in for the crash, and a fresh
    // Ledger then opens it.
    files::writeFileAtomic(path, full.substr(0, lastStart + cut));
    Ledger ledger(path, "r");
    // Complete (newline or not) -> 2 entries; any shorter fragment is skipped.
    const size_t before = cut >= lastLength - 1 ? 2 : 1;
    ASSERT_EQ(ledger.read().size(), before);

    // Two adds after the cut show that the first append lands as its own line and so does an
    // ordinary append after it.
    ledger.add(Json{{"kind", "stage_complete"}, {"n", 1}});
    ledger.add(Json{{"kind", "stage_complete"}, {"n", 2}});
    auto entries = ledger.read();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries[before]["n"], 1);
    EXPECT_EQ(entries[before + 1]["n"], 2);
    // Every entry, including those written before the cut, carries run id r, so readCurrent sees
    // them all.
    EXPECT_EQ(ledger.readCurrent().size(), before + 2);
  }
}

// Four forked processes each append 100 large entries to one file. Every line must parse, and each
// writer's entries must keep their own sequence.
TEST(Ledger, ConcurrentProcessesNeverMixLines) {
  files::TempDir dir;
  std::string path = ledgerPath(dir.path());
  const int writers = 4, perWriter = 100;
  // At over 6000 bytes, any interleaving inside a line would break its JSON and make read throw.
  const std::string payload(6000, 'x');  // larger than a pipe buffer: one write per line still holds
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child builds its own Ledger and leaves through _exit, which skips atexit handlers and
    // stdio flushing inherited from the test process.
    if (pid == 0) {
      Ledger ledger(path, "writer-" + std::to_string(w));
      for (int i = 0; i < perWriter; ++i) ledger.add(Json{{"kind", "run"}, {"i", i}, {"payload", payload}});
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed or threw shows up here as an abnormal or non-zero exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // read ignores the bound id, so any writer id serves here.
  auto all = Ledger(path, "writer-0").read();
  EXPECT_EQ(all.size(), static_cast<size_t>(writers * perWriter));
  for (int w = 0; w < writers; ++w) {
    auto mine = Ledger(path, "writer-" + std::to_string(w)).readCurrent();
    ASSERT_EQ(mine.size(), static_cast<size_t>(perWriter));
    // Each writer's entries come back in the order it added them, i from 0 to 99.
    for (int i = 0; i < perWriter; ++i) EXPECT_EQ(mine[i]["i"], i);
  }
}
