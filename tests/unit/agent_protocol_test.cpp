// The reply protocol: JSON extraction from a final message, scout and stage normalisation, and the
// shipped schema files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../support/json_keys.h"
#include "agent/protocol.h"
#include "base/error.h"
#include "base/json.h"

namespace vantle::agent {
namespace {

using vantle::testing::keysOf;

// Parses a literal JSON text with json::parse, so expected values can be written as JSON instead
// of being built by hand.
Json J(const char* text) {
  return json::parse(text);
}

// Runs f and returns the message of a thrown Error, or an empty string when nothing is thrown. An
// exception of any other type escapes and fails the test. An empty result therefore means no
// error.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Leading and trailing whitespace is ignored, a fenced block inside prose is found, and a
// top-level string or number counts as a reply. The second argument is the label quoted at the
// front of every error message.
TEST(ParseJson, FindsTheReplyOrQuotesTheMessage) {
  EXPECT_EQ(parseJson("  {\"a\":1}\n", "Scout"), J(R"({"a":1})"));
  EXPECT_EQ(parseJson("Here you go:\n```json\n{\"a\": {\"b\": 2}}\n```\nDone.", "Scout"),
            J(R"({"a":{"b":2}})"));
  EXPECT_EQ(parseJson("\"just text\"", "Scout"), "just text");
  EXPECT_EQ(parseJson("42", "Scout"), 42);
  // Two objects on one line are rejected rather than taking the first, and the message quotes the
  // whole text after the label.
  EXPECT_EQ(errorOf([] { parseJson("{\"a\":1} and then {\"b\":2}", "Stage 'Build'"); }),
            "Stage 'Build' did not return valid JSON. Last message: {\"a\":1} and then {\"b\":2}");
  EXPECT_EQ(errorOf([] { parseJson("   ", "Scout"); }), "Scout did not return valid JSON. Last message: ");
  EXPECT_EQ(errorOf([] { parseJson("} backwards {", "Scout"); }),
            "Scout did not return valid JSON. Last message: } backwards {");
  // With 2 spaces and 2000 'x' the message quotes exactly 800 'x'. The quoted text loses its
  // surrounding whitespace before it is cut to 800 characters.
  const std::string longText = "  " + std::string(2000, 'x');
  EXPECT_EQ(errorOf([&] { parseJson(longText, "Forecast scout"); }),
            "Forecast scout did not return valid JSON. Last message: " + std::string(800, 'x'));
}

TEST(ValidateScout, RejectsRepliesWithoutStages) {
  // Each text lacks a non-empty stages array: a string, a number, an empty object, stages as an
  // object or as an empty array, or null. All give the same message. The second argument of
  // validateScout, 24 here, caps the stages kept.
  for (const char* text : {"\"x\"", "5", "{}", R"({"stages": {}})", R"({"stages": []})", "null"}) {
    Json v = J(text);
    EXPECT_EQ(errorOf([&] { validateScout(v, 24); }), "Scout returned no executable stages") << text;
  }
  // A null among the stages must raise an error too; only that a message exists is checked, not
  // its wording.
  Json withNull = J(R"({"stages": [{"name": "a"}, null]})");
  EXPECT_FALSE(errorOf([&] { validateScout(withNull, 24); }).empty());
}

TEST(ValidateScout, NormalisesEveryStage) {
  // The stages are: one with almost nothing set, one with out-of-range and wrongly typed scores
  // plus an unknown key, one with a capitalised action and a numeric name, a bare string, and a
  // minimal read stage.
  Json v = J(R"({
    "summary": "plan", "complexity": 0, "extra": true,
    "stages": [
      {"complexity": 0, "action": "edit"},
      {"name": "Check", "goal": "Verify it", "action": "verify", "complexity": 150, "reasoning": -5,
       "risk": 0, "ambiguity": 45.5, "scope": "70", "mechanical": "lots", "unknown": 1},
      {"action": "Edit", "complexity": 60, "name": 5},
      "a bare text",
      {"action": "read", "complexity": 30}
    ],
    "successCriteria": ["works"]})");
  validateScout(v, 24);
  // A stage with complexity 0 gets complexity 40, so a zero counts as missing there. It also gets
  // a position-based name, a default goal and the full score set in a fixed key order.
  EXPECT_EQ(
      json::dumpCompact(v["stages"][0]),
      R"({"name":"Stage 1","goal":"Complete this stage","action":"edit","complexity":40,"reasoning":40,)"
      R"("risk":20,"ambiguity":25,"scope":30,"mechanical":45,"verificationDifficulty":20})");
  // Complexity 150 is clamped to 100, reasoning -5 to 0, and the text "70" is read as 70.
  // Ambiguity 45.5 keeps its fraction, risk 0 is not kept, and the unknown key is dropped.
  EXPECT_EQ(
      json::dumpCompact(v["stages"][1]),
      R"({"name":"Check","goal":"Verify it","action":"verify","complexity":100,"reasoning":0,"risk":20,)"
      R"("ambiguity":45.5,"scope":70,"mechanical":0,"verificationDifficulty":100})");
  // The action "Edit", not in lower case, comes back as "read", and the numeric name 5 becomes the
  // text "5".
  EXPECT_EQ(v["stages"][2]["action"], "read");
  EXPECT_EQ(v["stages"][2]["name"], "5");
  // With complexity 60 and no scores of its own, the stage gets ambiguity 45 and mechanical 15;
  // the filled scores depend on the stage's own values.
  EXPECT_EQ(v["stages"][2]["ambiguity"], 45);
  EXPECT_EQ(v["stages"][2]["mechanical"], 15);
  // A bare string becomes a stage object named after its position, here the fourth.
  EXPECT_EQ(v["stages"][3]["name"], "Stage 4");
  EXPECT_EQ(v["stages"][4]["ambiguity"], 15);
  // the other top-level fields stay as they came
  EXPECT_EQ(v["complexity"], 0);
  EXPECT_EQ(v["extra"], true);
  EXPECT_EQ(v["summary"], "plan");

  // scoutStages converts the normalised array into typed stages, one per entry, keeping 45.5 as
  // given.
  auto stages = scoutStages(v);
  ASSERT_EQ(stages.size(), 5u);
  EXPECT_EQ(stages[1].ambiguity, 45.5);
}

// Of 40 stages with a cap of 24, the first 24 are kept in their order and the rest are dropped.
TEST(ValidateScout, KeepsOnlyMaxStages) {
  Json v{{"stages", Json::array()}};
  for (int i = 0; i < 40; ++i) v["stages"].push_back(Json{{"name", "s" + std::to_string(i)}});
  validateScout(v, 24);
  ASSERT_EQ(v["stages"].size(), 24u);
  EXPECT_EQ(v["stages"][23]["name"], "s23");
}

TEST(ValidateStage, RejectsUnknownStatus) {
  // Capitalised, missing or numeric statuses and non-object replies all fail alike; only exact
  // lower-case statuses such as completed, failed and blocked pass.
  for (const char* text :
       {R"({"status": "Completed"})", R"({})", R"({"status": 1})", "\"completed\"", "null"}) {
    Json v = J(text);
    EXPECT_EQ(errorOf([&] { validateStage(v); }), "Stage returned invalid status") << text;
  }
}

// A reply holding only a status gains every list as empty, deliverable "" and nextComplexity 40,
// in a fixed order. It does not gain summary or failureKind.
TEST(ValidateStage, EmptyReplyGetsEveryField) {
  Json v = J(R"({"status": "completed"})");
  validateStage(v);
  EXPECT_EQ(
      json::dumpCompact(v),
      R"({"status":"completed","changedFiles":[],"tests":[],"counterexamplesFound":[],"repairsApplied":[],)"
      R"("regressionTestsAdded":[],"artifacts":[],"adversarialChecks":[],"residualRisks":[],"deliverable":"",)"
      R"("nextComplexity":40})");
}

TEST(ValidateStage, NormalisesListsChecksAndRisks) {
  Json v = J(R"({
    "status": "failed", "summary": 7, "failureKind": "tests", "custom": {"k": 1},
    "changedFiles": ["a.c", 5, true], "tests": "npm test", "artifacts": null,
    "adversarialChecks": [
      "looked at it",
      {"id": "", "outcome": "PASSED", "coverage": "  Same-Key  ", "evidenceMarker": " TRELVO_CHECK:x:PASS "},
      {"id": 3, "description": "d", "command": "make", "outcome": "skipped", "observation": "o"},
      null
    ],
    "residualRisks": ["flaky", {"severity": "critical", "description": "d"}, {"severity": "HIGH", "mitigation": "m"}],
    "deliverable": 0, "nextComplexity": 250})");
  validateStage(v);
  // Fields the normaliser does not own, here a numeric summary, failureKind and custom, pass
  // through untouched.
  EXPECT_EQ(v["summary"], 7);
  EXPECT_EQ(v["failureKind"], "tests");
  EXPECT_EQ(v["custom"]["k"], 1);
  // List items of other types become their text. A string in place of a list, or null, becomes an
  // empty list.
  EXPECT_EQ(v["changedFiles"], J(R"(["a.c", "5", "true"])"));
  EXPECT_EQ(v["tests"], Json::array());
  EXPECT_EQ(v["artifacts"], Json::array());
  const auto& checks = v["adversarialChecks"];
  // A bare string becomes a check whose id comes from its position ("check-1"). The text becomes
  // its description, the outcome becomes "unknown" and the coverage becomes "general".
  EXPECT_EQ(
      json::dumpCompact(checks[0]),
      R"({"id":"check-1","description":"looked at it","command":"","outcome":"unknown","observation":"",)"
      R"("coverage":"general","evidenceMarker":""})");
  // The empty id is replaced by its positional id, and "PASSED" is lower-cased. Coverage is
  // trimmed and lower-cased, and the marker is trimmed.
  EXPECT_EQ(
      json::dumpCompact(checks[1]),
      R"({"id":"check-2","description":"Adversarial check 2","command":"","outcome":"passed","observation":"",)"
      R"("coverage":"same-key","evidenceMarker":"TRELVO_CHECK:x:PASS"})");
  // The numeric id 3 becomes "3", and the outcome "skipped" is not recognised, so it becomes
  // "unknown". The null entry still becomes a check with a positional id.
  EXPECT_EQ(checks[2]["id"], "3");
  EXPECT_EQ(checks[2]["outcome"], "unknown");
  EXPECT_EQ(checks[3]["id"], "check-4");
  // A bare string risk gets severity low, "critical" is not recognised and becomes low, and "HIGH"
  // becomes high. A missing description is filled from the position.
  EXPECT_EQ(json::dumpCompact(v["residualRisks"]),
            R"([{"severity":"low","description":"flaky","mitigation":""},)"
            R"({"severity":"low","description":"d","mitigation":""},)"
            R"({"severity":"high","description":"Residual risk 3","mitigation":"m"}])");
  // A numeric deliverable becomes "" and nextComplexity 250 is clamped to 100.
  EXPECT_EQ(v["deliverable"], "");
  EXPECT_EQ(v["nextComplexity"], 100);

  // The typed readers read the normalised document, so the check made from null is counted among
  // the four.
  auto typed = adversarialChecks(v);
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[1].coverage, "same-key");
  EXPECT_EQ(residualRisks(v)[2].severity, "high");
  EXPECT_THAT(stringList(v, "changedFiles"), ::testing::ElementsAre("a.c", "5", "true"));
}

TEST(ValidateStage, NextComplexityDefaults) {
  // Zero, a non-number and absence all give 40, while -3 is clamped to 0 and 55.5 keeps its
  // fraction. Only zero, not a negative, counts as missing.
  for (const char* text : {R"({"status":"blocked","nextComplexity":0})",
                           R"({"status":"blocked","nextComplexity":"x"})", R"({"status":"blocked"})"}) {
    Json v = J(text);
    EXPECT_EQ(validateStage(v)["nextComplexity"], 40) << text;
  }
  Json v = J(R"({"status":"blocked","nextComplexity":-3})");
  EXPECT_EQ(validateStage(v)["nextComplexity"], 0);
  v = J(R"({"status":"blocked","nextComplexity":55.5})");
  EXPECT_EQ(validateStage(v)["nextComplexity"], 55.5);
}

// Every object lists all its properties as required and forbids others; every integer is a 0..100 score.
void expectStrict(const Json& node, const std::string& where) {
  // Arrays end the walk, so schemas placed inside an array are not visited; every object-valued
  // keyword, not only properties, is descended into.
  if (!node.is_object()) return;
  if (node.value("type", "") == "object") {
    ASSERT_TRUE(node.contains("properties")) << where;
    EXPECT_EQ(node["additionalProperties"], false) << where;
    std::vector<std::string> required;
    // Both key lists are sorted before comparing, so order is free but a duplicate in required
    // shows as a mismatch.
    for (const auto& r : node["required"]) required.push_back(r);
    std::vector<std::string> a = keysOf(node["properties"]), b = required;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << where;
  }
  if (node.value("type", "") == "integer") {
    EXPECT_EQ(node["minimum"], 0) << where;
    EXPECT_EQ(node["maximum"], 100) << where;
  }
  for (const auto& [k, child] : node.items()) expectStrict(child, where + "/" + k);
}

TEST(Schemas, ShippedFilesAreStrictDraft07) {
  auto scout = json::readFile(scoutSchemaPath());
  auto stage = json::readFile(stageSchemaPath());
  // ASSERT stops the test before an unreadable file's empty optional is dereferenced below.
  ASSERT_TRUE(scout) << scoutSchemaPath();
  ASSERT_TRUE(stage) << stageSchemaPath();
  for (const auto* doc : {&*scout, &*stage}) {
    EXPECT_EQ((*doc)["$schema"], "http://json-schema.org/draft-07/schema#");
    expectStrict(*doc, "");
  }
  // ElementsAre checks order, which relies on the reader keeping members in file order.
  EXPECT_THAT(keysOf((*scout)["properties"]),
              ::testing::ElementsAre("summary", "complexity", "risk", "ambiguity", "scope",
                                     "requiresDeepReasoning", "stages", "successCriteria"));
  EXPECT_EQ((*scout)["properties"]["stages"]["minItems"], 1);
  EXPECT_EQ((*scout)["properties"]["stages"]["maxItems"], 32);
  // required is compared as an exact array, so its own order is fixed too, and it differs from the
  // order of properties at nextComplexity.
  EXPECT_EQ((*stage)["required"],
            J(R"(["status","summary","changedFiles","tests","failureKind","failureReason","adversarialChecks",
                 "counterexamplesFound","repairsApplied","regressionTestsAdded","residualRisks","nextComplexity",
                 "deliverable","artifacts"])"));
  EXPECT_THAT(
      keysOf((*stage)["properties"]),
      ::testing::ElementsAre("status", "summary", "changedFiles", "tests", "failureKind", "failureReason",
                             "nextComplexity", "adversarialChecks", "counterexamplesFound", "repairsApplied",
                             "regressionTestsAdded", "residualRisks", "deliverable", "artifacts"));
  const auto& check = (*stage)["properties"]["adversarialChecks"]["items"];
  EXPECT_EQ(check["properties"]["id"]["minLength"], 1);
  // The schema admits only passed and failed as check outcomes.
  EXPECT_EQ(check["properties"]["outcome"]["enum"], J(R"(["passed","failed"])"));
}

}  // namespace
}  // namespace vantle::agent
