// Run state store: whole-record saves, path-safe ids, listing order and the latest paused run.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/json_keys.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "records/run_state.h"

using namespace vantle;
using namespace vantle::records;
namespace fs = std::filesystem;

namespace {

using vantle::testing::keysOf;

// Writes a raw file straight into the runs folder, bypassing saveRunState, so tests can plant
// hand-made or malformed states.
void writeState(const std::string& cwd, const std::string& file, const std::string& content) {
  files::writeFileAtomic((fs::path(runsDir(cwd)) / file).string(), content);
}

}  // namespace

// saveRunState stores the given object as the whole record, so fields of an earlier save that the
// new object lacks are gone. updatedAt is always set by the save itself.
TEST(RunState, EngineSaveReplacesTheForecastRecordWhole) {
  files::TempDir dir;
  Json forecast = {{"id", "r1"},
                   {"runId", "r1"},
                   {"createdAt", "2026-10-06T12:00:00.000Z"},
                   {"status", "awaiting_approval"},
                   {"task", "Fix it"},
                   {"usage", Json::object()},
                   {"nextIndex", 0}};
  // The forecast had no updatedAt, so the save appends it after the caller's keys.
  auto saved = saveRunState(dir.path(), forecast);
  EXPECT_TRUE(saved.contains("updatedAt"));
  EXPECT_EQ(keysOf(saved).back(), "updatedAt");
  EXPECT_EQ(loadRunState(dir.path(), "r1"), saved);
  // The file on disk is exactly json::dumpFile of the returned object, so the saved and returned
  // forms match byte for byte.
  EXPECT_EQ(files::readFile(runStatePath(dir.path(), "r1")).value(), json::dumpFile(saved));

  // This engine record omits id, createdAt and usage, and carries a stale updatedAt of its own.
  Json engine = {{"runId", "r1"},        {"status", "running"},
                 {"phase", "execution"}, {"task", "Fix it"},
                 {"mode", "automatic"},  {"objectiveMode", true},
                 {"nextIndex", 1},       {"updatedAt", "2000-01-01T00:00:00.000Z"}};
  auto second = saveRunState(dir.path(), engine);
  auto loaded = loadRunState(dir.path(), "r1");
  EXPECT_EQ(loaded, second);
  EXPECT_FALSE(loaded.contains("id"));
  EXPECT_FALSE(loaded.contains("createdAt"));
  EXPECT_FALSE(loaded.contains("usage"));
  EXPECT_EQ(loaded["mode"], "automatic");
  EXPECT_EQ(loaded["phase"], "execution");
  // The caller's stale stamp is replaced with the time of this save.
  EXPECT_NE(loaded["updatedAt"], "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(keysOf(loaded).back(), "updatedAt");  // an existing member keeps its place
  EXPECT_EQ(nextIndex(loaded), 1);
  EXPECT_EQ(status(loaded), "running");
  // Atomic replacement leaves no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(runsDir(dir.path())), fs::directory_iterator()), 1);
}

// A state that is not an object, lacks runId, or has an empty or non-string runId fails with one
// fixed message. Ids that could step out of the runs folder also throw, and neither case writes a
// file.
TEST(RunState, RefusesMissingAndUnsafeIds) {
  files::TempDir dir;
  // Json::array() checks that a non-object state takes the same runId check as a missing id.
  for (const Json& state : {Json{{"status", "x"}}, Json{{"runId", ""}}, Json{{"runId", 7}}, Json::array()}) {
    try {
      saveRunState(dir.path(), state);
      FAIL() << state.dump();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "run state requires runId");
    }
  }
  // Dot ids and ids with either kind of slash could name the runs folder itself or a file outside
  // it.
  for (const char* id : {"../x", "..", ".", "a/b", "a\\b"}) {
    EXPECT_THROW(saveRunState(dir.path(), Json{{"runId", id}}), Error) << id;
  }
  // These are where x.json would land one and two levels above the runs folder; their absence
  // shows no write escaped.
  EXPECT_FALSE(files::exists(dir.path() + "/.trelvo/x.json"));
  EXPECT_FALSE(files::exists(dir.path() + "/x.json"));
}

// Unsafe ids and the empty id get the same not-found message as an absent file, and the file
// planted outside the runs folder is neither read nor changed.
TEST(RunState, LoadTreatsPathLikeIdsAsNotFound) {
  files::TempDir dir;
  // A state file one level above the runs folder must stay unreachable and untouched.
  const std::string outside = dir.path() + "/.trelvo/x.json";
  // A valid paused state sits exactly where "../x" would resolve from the runs folder.
  files::writeFileAtomic(outside, "{\"runId\":\"x\",\"status\":\"paused\"}\n");
  for (const std::string id : {"../x", "..", ".", "", "runs/../../x", "a\\b"}) {
    try {
      loadRunState(dir.path(), id);
      FAIL() << id;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Vantle run state not found: " + id);
    }
  }
  EXPECT_EQ(files::readFile(outside).value(), "{\"runId\":\"x\",\"status\":\"paused\"}\n");
  // Loading never creates the runs folder, even after several failed lookups.
  EXPECT_FALSE(files::exists(runsDir(dir.path())));
  EXPECT_THROW(loadRunState(dir.path(), "missing"), Error);

  files::ensureDir(runsDir(dir.path()));
  // A file that exists but holds bad JSON gives an error mentioning parse, not the not-found
  // message.
  writeState(dir.path(), "bad.json", "{not json");
  try {
    loadRunState(dir.path(), "bad");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("parse"), std::string::npos) << e.what();
  }
}

// listRunStates reads only .json entries that parse and are files. It sorts newest first by
// updatedAt, or createdAt when that is absent.
TEST(RunState, ListsNewestFirstSkippingWhatDoesNotRead) {
  files::TempDir dir;
  EXPECT_TRUE(listRunStates(dir.path()).empty());
  // With no runs folder, both calls come back empty rather than throwing.
  EXPECT_FALSE(latestPausedRun(dir.path()).has_value());
  files::ensureDir(runsDir(dir.path()));
  writeState(dir.path(), "a.json",
             R"({"runId":"a","status":"paused","updatedAt":"2026-10-05T10:00:00.000Z"})");
  writeState(dir.path(), "b.json",
             R"({"runId":"b","status":"paused","updatedAt":"2026-10-06T10:00:00.000Z"})");
  writeState(dir.path(), "c.json", "not json");
  writeState(dir.path(), "notes.txt", R"({"runId":"n","updatedAt":"2030-01-01T00:00:00.000Z"})");
  writeState(dir.path(), "d.json",
             R"({"runId":"d","status":"complete","createdAt":"2026-10-05T12:00:00.000Z"})");
  writeState(dir.path(), "e.json", R"({"runId":"e","status":"paused"})");
  fs::create_directories(runsDir(dir.path()) + "/dir.json");

  auto states = listRunStates(dir.path());
  std::vector<std::string> ids;
  for (const auto& s : states) ids.push_back(runId(s));
  // b's updatedAt is later than d's createdAt, which is later than a's updatedAt. e has no stamp
  // and comes last. c (bad JSON), notes.txt (wrong extension) and dir.json (a folder) are skipped.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "e"}));
  EXPECT_EQ(runId(latestPausedRun(dir.path()).value()), "b");

  // A newer running state does not hide the newest paused one.
  writeState(dir.path(), "f.json",
             R"({"runId":"f","status":"running","updatedAt":"2026-10-07T10:00:00.000Z"})");
  EXPECT_EQ(runId(listRunStates(dir.path()).front()), "f");
  // f is now first in the list but is running, so the newest state with status paused, b, is still
  // chosen.
  EXPECT_EQ(runId(latestPausedRun(dir.path()).value()), "b");
}

// Only status paused counts, so a saved running state gives an empty result.
TEST(RunState, NoPausedStateGivesNothing) {
  files::TempDir dir;
  saveRunState(dir.path(), Json{{"runId", "r"}, {"status", "running"}});
  EXPECT_FALSE(latestPausedRun(dir.path()).has_value());
}

// PauseRecord converts to JSON with a fixed key order, and an unset resetAt still appears, as
// null. The pause and results readers turn state JSON back into the typed records.
TEST(RunState, TypedRecordsKeepTheirFieldOrder) {
  PauseRecord p;
  p.reason = "usage_limit";
  p.stage = "Build";
  p.executionStep = "Build: edit";
  p.message = "Provider capacity is exhausted.";
  p.usage = Json{{"provider", "codex"}};
  p.handoff = Json{{"path", "/x/.trelvo/HANDOFF.md"}};
  Json j = p;
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"reason", "stage", "executionStep", "resetAt", "message",
                                                 "usage", "handoff"}));
  EXPECT_TRUE(j["resetAt"].is_null());
  Json state = {
      {"runId", "r"}, {"pause", j}, {"results", Json::array({PersistedStepResult{"s", "p", "done"}})}};
  auto back = pause(state).value();
  EXPECT_EQ(Json(back), j);
  auto rs = results(state);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(Json(rs[0]),
            (Json{{"stage", "s"}, {"productStage", "p"}, {"summary", "done"}, {"status", "completed"}}));
  // A state with no pause key gives an empty optional rather than a default record.
  EXPECT_FALSE(pause(Json{{"runId", "r"}}).has_value());
}

// One rule for the saved next index and the step there, whatever a stored file holds.
TEST(RunState, NextIndexAndNextStepFollowOneRule) {
  // The entries are a full step, a step with only a name, a string that is no step, and a step
  // with an empty name and a blank product stage name.
  const Json stages = Json::array({{{"name", "Read"}, {"productStageName", "Stage 1"}},
                                   {{"name", "Edit"}},
                                   "not a step",
                                   {{"name", ""}, {"productStageName", " \r"}}});
  // Each case pairs a stored nextIndex with the index nextIndex must return and the name on the
  // entry nextStep must return.
  struct Case {
    Json value;  // the stored nextIndex (discarded: absent)
    int64_t index;
    std::optional<std::string> step;  // the name of the next step, none when there is none
  };
  // Text is trimmed and parsed (" 3 " gives 3) and fractions are truncated (1.9 gives 1).
  // Negatives, other text, null and booleans fall back to 0, and 1e20 is capped at
  // json::MAX_SAFE_WHOLE. Index 3 yields a step whose name is empty.
  const std::vector<Case> cases = {
      {Json(Json::value_t::discarded), 0, "Read"},
      {1, 1, "Edit"},
      {"1", 1, "Edit"},  // earlier versions stored the index as text
      {" 3 ", 3, ""},
      {1.9, 1, "Edit"},  // cut to its whole part
      {-2, 0, "Read"},
      {"three", 0, "Read"},
      {nullptr, 0, "Read"},
      {true, 0, "Read"},
      {2, 2, std::nullopt},  // an entry that is no step
      {4, 4, std::nullopt},  // past the end: all done
      {1e20, json::MAX_SAFE_WHOLE, std::nullopt},
  };
  for (const auto& c : cases) {
    Json state = {{"runId", "r"}, {"executionStages", stages}};
    // Leaving the key out, rather than storing null, keeps the absent case separate from the null
    // case.
    if (!c.value.is_discarded()) state["nextIndex"] = c.value;
    EXPECT_EQ(nextIndex(state), c.index) << c.value.dump();
    const auto step = nextStep(state);
    EXPECT_EQ(step ? std::optional<std::string>(json::getString(*step, "name")) : std::nullopt, c.step)
        << c.value.dump();
  }
  // nextStep gives nothing when executionStages is missing or not an array, and executionStages
  // itself reads a non-array as an empty array.
  EXPECT_FALSE(nextStep(Json{{"nextIndex", 0}}).has_value());
  EXPECT_FALSE(nextStep(Json{{"nextIndex", 0}, {"executionStages", "no"}}).has_value());
  EXPECT_EQ(executionStages(Json{{"executionStages", "no"}}), Json::array());
}

// stepLabel trims names and skips a blank product stage name. pausePosition keeps raw text: its
// stage is the product stage name when present, even if blank, otherwise the name, and its
// execution step is the name. Each has its own fallback text.
TEST(RunState, StepNamesHaveTheirTwoFormsSideBySide) {
  struct Case {
    Json stages;
    int index;
    std::string label, stage, executionStep;
  };
  // The last two rows share an empty step: at index 0 it exists but has no name, while index 1 is
  // past the end. The label tells these apart, but the pause position gives current work for both.
  const std::vector<Case> cases = {
      {Json::array({{{"name", "Read"}, {"productStageName", "Stage 1"}}}), 0, "Stage 1", "Stage 1", "Read"},
      {Json::array({{{"name", " Edit\r\n"}}}), 0, "Edit", " Edit\r\n", " Edit\r\n"},
      {Json::array({{{"name", "Edit"}, {"productStageName", "\r "}}}), 0, "Edit", "\r ", "Edit"},
      {Json::array({Json::object()}), 0, "Current execution step", "current work", "current work"},
      {Json::array({Json::object()}), 1, "No execution step has started yet", "current work", "current work"},
  };
  for (const auto& c : cases) {
    const Json state = {{"executionStages", c.stages}, {"nextIndex", c.index}};
    EXPECT_EQ(stepLabel(nextStep(state)), c.label) << c.stages.dump();
    const PausePosition position = pausePosition(state);
    EXPECT_EQ(position.stage, c.stage) << c.stages.dump();
    EXPECT_EQ(position.executionStep, c.executionStep) << c.stages.dump();
  }
}

// latestUsage takes the first object found among pause.usage, usageAfter and usageBefore. It skips
// values that are missing, null or not objects, and gives null when none is left.
TEST(RunState, LatestUsageIsThePausesThenAfterThenBefore) {
  const Json at = {{"provider", "at-pause"}}, after = {{"provider", "after"}},
             before = {{"provider", "before"}};
  struct Case {
    Json state;
    Json usage;
  };
  const std::vector<Case> cases = {
      {{{"pause", {{"usage", at}}}, {"usageAfter", after}, {"usageBefore", before}}, at},
      {{{"pause", {{"reason", "x"}}}, {"usageAfter", after}, {"usageBefore", before}}, after},
      {{{"pause", "damaged"}, {"usageAfter", nullptr}, {"usageBefore", before}}, before},
      {{{"pause", {{"usage", "damaged"}}}, {"usageBefore", before}}, before},
      {{{"runId", "r"}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(latestUsage(c.state), c.usage) << c.state.dump();
  // savedPause gives null for a pause that is not an object, and otherwise returns the stored
  // object unchanged, including unknown keys and their order.
  EXPECT_EQ(savedPause(Json{{"pause", "damaged"}}), Json(nullptr));
  EXPECT_EQ(savedPause(Json{{"pause", {{"z", 1}, {"reason", "r"}}}}), (Json{{"z", 1}, {"reason", "r"}}));
}
