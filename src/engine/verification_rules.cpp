/*
 * Holds the verification decisions shared by the loops, plus one printer. requiredCoverageTags
 * asks for same-key coverage when a non-diagnostic step's source text or goal matches the
 * concurrency pattern. qcSpendCategory files a turn's spend by checking repair first, then
 * re-verification, then evidence collection. hasFreshSemanticEvidence decides whether a
 * re-verification may buy stronger intelligence. printEvidenceLines summarises the reply and the
 * last evidence audit kept in the step's quality state.
 */
#include <fmt/format.h>

#include "agent/prompts.h"
#include "base/patterns.h"
#include "base/text.h"
#include "engine/verification_rules.h"
#include "quality/assessment.h"

namespace vantle::engine {

namespace {

constexpr std::string_view SAME_KEY_COVERAGE = "same-key-no-version-change";

}  // namespace

std::vector<std::string> requiredCoverageTags(const planning::ExecutionStep& step, bool diagnostic) {
  if (diagnostic) return {};
  // The pattern is built on the first call and reused by every later one.
  static const auto concurrency = patterns::ci(agent::CONCURRENCY_PATTERN);
  // Source text and goal are joined with a space, so a match in either counts; a missing source
  // text contributes only the space.
  std::string trigger = step.sourceText.value_or("") + " " + step.goal;
  if (!patterns::search(trigger, *concurrency)) return {};
  return {std::string(SAME_KEY_COVERAGE)};
}

std::string qcSpendCategory(bool requiresReverify, const agent::StageReport& reply, std::string_view phase,
                            bool diagnostic, const std::optional<std::string>& retryCause) {
  // The order settles overlaps: a reply that applied any repair is filed as counterexampleRepair,
  // even during re-verification or an evidence retry.
  if (requiresReverify || !agent::stringList(reply, "repairsApplied").empty()) return "counterexampleRepair";
  if (phase == phase::REVERIFY) return "reverification";
  if (diagnostic || phase == phase::EVIDENCE_RETRY ||
      (retryCause && quality::isEvidenceOnlyCause(*retryCause)))
    return "evidenceCollection";
  return "adversarialVerification";
}

std::string escalationLabel(const routing::RouteDecision& from, const routing::RouteDecision& to) {
  if (from.model == to.model)
    return fmt::format("Think harder → {} · {} → {}", to.model, from.effort, to.effort);
  return fmt::format("Escalate model → {} · {} → {} · {}", from.model, from.effort, to.model, to.effort);
}

bool hasFreshSemanticEvidence(const std::optional<std::string>& retryCause, const agent::StageReport& reply,
                              const std::vector<agent::CommandExecution>& executions) {
  // A counterexample or repair failure from the previous verdict counts as fresh evidence,
  // whatever this reply says.
  if (retryCause && (*retryCause == "counterexample" || *retryCause == "repair_failure")) return true;
  const std::string kind = text::toLower(json::getString(reply, "failureKind"));
  if (kind == "reasoning") return true;
  const Json risks =
      reply.is_object() && reply.contains("residualRisks") ? reply.at("residualRisks") : Json::array();
  const std::string risk = quality::riskLabel(risks);
  // A "medium" or "high" residual-risk label qualifies. Any other label leaves only the
  // failed-test check below.
  if (risk == "medium" || risk == "high") return true;
  // This final check needs the exact kind "tests" together with an observed failed test command.
  return json::getString(reply, "failureKind") == "tests" && quality::hasFailedTestExecution(executions);
}

namespace {

int64_t countOf(const Json& audit, const char* key) {
  // A missing, non-object or non-numeric audit field prints as 0 instead of throwing.
  if (!audit.is_object() || !audit.contains(key) || !audit.at(key).is_number()) return 0;
  return audit.at(key).get<int64_t>();
}

}  // namespace

void printEvidenceLines(const StepAttemptState& st, const agent::StageReport& reply) {
  const auto& quality = st.qualityState;
  // A missing or non-array adversarialChecks field counts as zero checks.
  const size_t checks =
      reply.is_object() && reply.contains("adversarialChecks") && reply.at("adversarialChecks").is_array()
          ? reply.at("adversarialChecks").size()
          : 0;
  printLine(
      fmt::format("  Verification evidence: {} adversarial check(s) · {} reported test(s) · {} "
                  "counterexample(s) · {} regression test(s)",
                  checks, agent::stringList(reply, "tests").size(), quality.counterexamples.size(),
                  quality.regressionTests.size()));
  // The audit line appears only when the last judged turn stored an evidence object; otherwise
  // only the summary and risk lines print.
  if (quality.lastEvidence && quality.lastEvidence->is_object()) {
    const Json& audit = *quality.lastEvidence;
    std::string coverage;
    // The coverage part appears only when the audit required tags, and it lists the matched ones
    // or "none". Example: required and matched ["same-key-no-version-change"] prints " · coverage
    // same-key-no-version-change".
    if (audit.contains("requiredCoverageTags") && audit.at("requiredCoverageTags").is_array() &&
        !audit.at("requiredCoverageTags").empty()) {
      std::vector<std::string> tags;
      if (audit.contains("matchedCoverageTags") && audit.at("matchedCoverageTags").is_array())
        for (const auto& tag : audit.at("matchedCoverageTags"))
          if (tag.is_string()) tags.push_back(tag.get<std::string>());
      coverage = " · coverage " + (tags.empty() ? std::string("none") : text::join(tags, ","));
    }
    std::string mode = json::getString(audit, "testEvidenceMode");
    // Both adversarial ratios divide by reportedAdversarialChecks: proof matches, then
    // command-text matches, each out of the checks reported. An empty evidence mode prints as
    // "unknown".
    printLine(fmt::format(
        "  Execution audit: {} command(s) observed · tests {}/{} claim-match · {} successful test "
        "command(s) observed · adversarial {}/{} proof matched · command text {}/{}{} · test "
        "evidence {}",
        countOf(audit, "totalExecutions"), countOf(audit, "matchedTests"), countOf(audit, "reportedTests"),
        countOf(audit, "observedTestCommands"), countOf(audit, "matchedAdversarialChecks"),
        countOf(audit, "reportedAdversarialChecks"), countOf(audit, "adversarialCommandTextMatches"),
        countOf(audit, "reportedAdversarialChecks"), coverage, mode.empty() ? "unknown" : mode));
  }
  const Json risks =
      reply.is_object() && reply.contains("residualRisks") ? reply.at("residualRisks") : Json::array();
  printLine("  Residual risk: " + quality::riskLabel(risks));
}

}  // namespace vantle::engine
