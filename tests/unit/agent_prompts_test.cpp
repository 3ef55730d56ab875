// Prompt construction: sections, their order, the phases and the protocol patterns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/prompts.h"
#include "base/json.h"

namespace vantle::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Positions of the given texts, which must all be present and in this order.
void expectInOrder(const std::string& text, std::initializer_list<std::string> parts) {
  size_t at = 0;
  for (const auto& part : parts) {
    size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n---\n" << text;
    at = found + part.size();
  }
}

Json step(const std::string& action, const std::string& goal = "Do the thing") {
  return Json{{"name", "Step"},   {"goal", goal},
              {"action", action}, {"complexity", 55},
              {"reasoning", 60},  {"risk", 20.5},
              {"ambiguity", 10},  {"scope", 30},
              {"mechanical", 40}, {"verificationDifficulty", 70}};
}

const Json REPO = Json{{"root", "/p"}, {"git", {{"isRepo", true}, {"branch", "main"}}}, {"fileCount", 3}};

TEST(ScoutPrompt, PlainPromptHasPlanningReturnObjectiveAndSignals) {
  auto p = scoutPrompt("Fix the login bug", REPO, {});
  EXPECT_THAT(p,
              StartsWith("You are the planning stage for Vantle, an intelligence control layer for agentic "
                         "technical and knowledge work."));
  EXPECT_THAT(p, HasSubstr("Do NOT edit files."));
  expectInOrder(
      p, {"Do NOT edit files.", "0-100", "verificationDifficulty", "High mechanical work", "action=read",
          "\n\nReturn ONLY JSON matching the supplied schema.\n\nOBJECTIVE:\nFix the login bug",
          "\n\nWORKSPACE SIGNALS:\n" + json::dumpPretty(REPO)});
  EXPECT_THAT(p, Not(HasSubstr("OBJECTIVE MODE:")));
  EXPECT_THAT(p, Not(HasSubstr("IMMUTABLE STAGE HEADINGS:")));
  EXPECT_THAT(p, ::testing::EndsWith(json::dumpPretty(REPO)));
}

TEST(ScoutPrompt, ObjectiveModeComesBeforeTheImmutableStages) {
  ScoutPromptOptions o;
  o.objectiveMode = true;
  o.explicitStages = {"Stage 1: Parser", "Stage 2: Printer"};
  auto p = scoutPrompt("task", REPO, o);
  expectInOrder(p,
                {"\n\nOBJECTIVE MODE:\n- ", "real blocker", "\n\nThe user defined 2 numbered product stages",
                 "exactly one stage for each supplied heading, in the same order",
                 "\n\nIMMUTABLE STAGE HEADINGS:\n- Stage 1: Parser\n- Stage 2: Printer\n\nReturn ONLY JSON",
                 "\n\nOBJECTIVE:\ntask", "\n\nWORKSPACE SIGNALS:\n"});
}

TEST(StagePrompt, OpeningNamesThePositionAndTheEditRule) {
  auto withNumber = step("edit");
  withNumber["productStageNumber"] = 3;
  EXPECT_THAT(
      stagePrompt("t", withNumber, 0, 5, {}),
      StartsWith("Vantle is executing product Stage 3. Perform ONLY this stage; do not expand scope or jump "
                 "ahead. Implement this stage directly"));
  withNumber["productStageNumber"] = 0;
  EXPECT_THAT(stagePrompt("t", withNumber, 0, 5, {}), StartsWith("Vantle is executing product Stage 0."));
  EXPECT_THAT(
      stagePrompt("t", step("read"), 4, 9, {}),
      StartsWith("Vantle is executing execution stage 5/9. Perform ONLY this stage; do not expand scope or "
                 "jump ahead. Do not modify repository files in this stage."));
  StagePromptContext objective;
  objective.objectiveMode = true;
  EXPECT_THAT(stagePrompt("t", step("read"), 0, 2, objective), HasSubstr("small evidence artifact"));
  EXPECT_THAT(stagePrompt("t", step("edit"), 0, 2, objective),
              HasSubstr("constraints outside the requested scope"));
  EXPECT_THAT(stagePrompt("t", step("verify"), 0, 2, {}), HasSubstr("tiny corrective edit"));
}

TEST(StagePrompt, SectionsInOrder) {
  auto s = step("verify", "Check the cache");
  s["sourceText"] = "Stage 2 text";
  StagePromptContext c;
  c.phase = "retry";
  c.sharedContext = "Shared contract";
  c.objectiveMode = true;
  auto p = stagePrompt("Whole objective", s, 2, 3, c);
  expectInOrder(
      p, {"Vantle is executing execution stage 3/3.", "\n\nGLOBAL PRODUCT CONTRACT:\nShared contract",
          "\n\nCURRENT PRODUCT-STAGE SPECIFICATION:\nStage 2 text",
          "\n\nCURRENT EXECUTION STEP:\nName: Step\nGoal: Check the cache\nAction: verify\n"
          "Overall complexity: 55/100\nReasoning depth: 60/100\nRisk: 20.5/100\nAmbiguity: 10/100\n"
          "Scope: 30/100\nMechanical workload: 40/100\nVerification difficulty: 70/100",
          "\n\nADVERSARIAL VERIFICATION PROTOCOL:\n- ", "\n\nQUALITY CONTROL — RETRY PHASE:\n",
          "Previous reason: verification evidence insufficient", "\n\nEXTERNAL ACTION RULE:\n",
          "\n\nFINAL DELIVERY:\n", "\n\nRun appropriate checks",
          "counterexamplesFound, repairsApplied, regressionTestsAdded, adversarialChecks and residualRisks"});
  EXPECT_THAT(p, ::testing::EndsWith("Return ONLY JSON matching the supplied schema."));
  EXPECT_THAT(p, Not(HasSubstr("ORIGINAL OBJECTIVE:")));

  auto plain = stagePrompt("Whole objective", step("edit"), 0, 3, {});
  expectInOrder(plain, {"\n\nORIGINAL OBJECTIVE:\nWhole objective", "\n\nCURRENT EXECUTION STEP:\n"});
  for (const char* absent :
       {"GLOBAL PRODUCT CONTRACT", "EXTERNAL ACTION RULE", "FINAL DELIVERY", "PROTOCOL", "QUALITY CONTROL"})
    EXPECT_THAT(plain, Not(HasSubstr(absent))) << absent;
}

TEST(StagePrompt, FinalDeliveryOnlyForTheLastStepInObjectiveMode) {
  StagePromptContext objective;
  objective.objectiveMode = true;
  EXPECT_THAT(stagePrompt("t", step("read"), 1, 2, objective), HasSubstr("FINAL DELIVERY:"));
  EXPECT_THAT(stagePrompt("t", step("read"), 0, 2, objective), Not(HasSubstr("FINAL DELIVERY:")));
  EXPECT_THAT(stagePrompt("t", step("read"), 1, 2, {}), Not(HasSubstr("FINAL DELIVERY:")));
}

TEST(StagePrompt, QualityControlByPhase) {
  struct Row {
    const char* phase;
    const char* reason;
    const char* heading;
    const char* previous;
  };
  const Row rows[] = {
      {"diagnostic", "", "QUALITY CONTROL — DIAGNOSTIC PHASE:", nullptr},
      {"reverify", "",
       "QUALITY CONTROL — REVERIFY PHASE:", "Previous reason: repair applied during verification"},
      {"evidence_retry", "",
       "QUALITY CONTROL — EVIDENCE RETRY:", "Previous reason: verification evidence missing"},
      {"retry", "", "QUALITY CONTROL — RETRY PHASE:", "Previous reason: verification evidence insufficient"},
      {"retry", "marker mismatch", "QUALITY CONTROL — RETRY PHASE:", "Previous reason: marker mismatch"},
      {"initial", "ignored", nullptr, nullptr},
      {"something-else", "", nullptr, nullptr},
  };
  for (const auto& r : rows) {
    StagePromptContext c;
    c.phase = r.phase;
    c.reason = r.reason;
    auto p = stagePrompt("t", step("verify"), 0, 2, c);
    if (r.heading)
      EXPECT_THAT(p, HasSubstr(std::string("\n\n") + r.heading + "\n")) << r.phase;
    else
      EXPECT_THAT(p, Not(HasSubstr("QUALITY CONTROL"))) << r.phase;
    if (r.previous)
      EXPECT_THAT(p, HasSubstr(r.previous)) << r.phase;
    else
      EXPECT_THAT(p, Not(HasSubstr("Previous reason"))) << r.phase;
    // an edit step never gets a protocol or quality control, whatever the phase
    auto edit = stagePrompt("t", step("edit"), 0, 2, c);
    EXPECT_THAT(edit, Not(HasSubstr("QUALITY CONTROL")));
    EXPECT_THAT(edit, Not(HasSubstr("PROTOCOL")));
  }
}

TEST(VerificationProtocol, PatternsAndPhases) {
  const char* sameKey = "coverage=same-key-no-version-change";
  auto cache = step("verify", "Check the Cache invalidation");
  for (const char* phase : {"initial", "retry", "evidence_retry", "reverify"}) {
    StagePromptContext c;
    c.phase = phase;
    auto v = verificationProtocol(cache, c);
    EXPECT_THAT(v, StartsWith("\n\nADVERSARIAL VERIFICATION PROTOCOL:\n- Verification must be adversarial"))
        << phase;
    expectInOrder(
        v, {"adversarial, not confirmatory", "TRELVO_CHECK:<id>:PASS", "TRELVO_CHECK:<id>:FAIL_REPRODUCED",
            "marker-only echo or printf commands are forbidden", "never fabricate command evidence",
            "status=failed with failureKind=tests", sameKey});
    EXPECT_THAT(v, Not(HasSubstr("Security protocol")));
  }
  StagePromptContext diagnostic;
  diagnostic.phase = "diagnostic";
  auto d = verificationProtocol(cache, diagnostic);
  EXPECT_THAT(d, StartsWith("\n\nDIAGNOSTIC VERIFICATION PROTOCOL:\n- "));
  EXPECT_THAT(d, HasSubstr("tests"));
  EXPECT_THAT(d, Not(HasSubstr(sameKey)));
  EXPECT_THAT(d, Not(HasSubstr("ADVERSARIAL")));

  auto author = step("verify", "Check the author list");  // no word boundaries: "author" matches "auth"
  auto a = verificationProtocol(author, {});
  EXPECT_THAT(a, HasSubstr("negative or unauthorized path"));
  EXPECT_THAT(a, Not(HasSubstr(sameKey)));

  auto plain = step("verify", "Check the parser");
  plain["sourceText"] = "Handles SECRET rotation";  // the source text is part of the trigger
  auto p = verificationProtocol(plain, {});
  EXPECT_THAT(p, HasSubstr("negative or unauthorized path"));

  EXPECT_EQ(verificationProtocol(step("edit", "cache"), {}), "");
  EXPECT_EQ(verificationProtocol(step("read", "cache"), {}), "");
}

}  // namespace
}  // namespace vantle::agent
