// The verification loop: what happens to a verify step's reply after each turn. A completed reply is
// judged against the commands that really ran (quality::assessVerification); the step's quality
// obligations (a reproduced counterexample needs a repair and a regression test) outlive the turn;
// a repair made during verification starts a clean re-verification at the step's own route; missing
// or unmatched evidence is retried on a small separate budget at the same intelligence, at most once
// with more effort on the same model and never on another model; a re-verification buys more
// intelligence only on fresh semantic evidence.
// The step loop calls these hooks in this order after a reply was parsed: judgeCompletedReply,
// classifyNotCompletedReply, evidenceRetryPolicy, requireFreshSemanticEvidence, printEvidenceLines.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "engine/context.h"
#include "quality/assessment.h"

namespace vantle::engine {

// The execution step a hook works on.
struct StepRef {
  const planning::ExecutionStep& step;
  const Json& stepJson;
  int64_t index = 0;
  bool diagnostic = false;  // a diagnostic verification step
};

// One turn of a step as the hooks see it.
struct TurnRecord {
  const agent::ProviderResult& result;
  std::optional<double> credits;                 // the turn's estimated credits
  std::optional<workspace::RepoSummary> before;  // the inspection before a verify turn (Git only)
  std::optional<quality::VerificationAssessment> verdict;
  bool qualityRetryWritten = false;
  bool qcSpendWritten = false;
};

enum class JudgeAction {
  Complete,  // the verdict accepts: the step completes
  Repeat,    // a repair cycle started a re-verification: run the turn again
  Rejected,  // the reply was marked failed; the not-completed rules follow
};

// Judges a completed reply of a verify step (may throw the repair-cycle limit error).
JudgeAction judgeCompletedReply(RunContext& ctx, const StepRef& ref, StepAttemptState& st, TurnRecord& turn,
                                agent::StageReport& reply);

// Classifies a verify reply that is not completed; may turn it into an evidence failure and
// appends the turn's quality_retry and qc_spend entries when the judge did not.
void classifyNotCompletedReply(RunContext& ctx, const StepRef& ref, StepAttemptState& st, TurnRecord& turn,
                               agent::StageReport& reply);

// For a reply not completed with failure kind "evidence": none to repeat the turn (same
// intelligence, or one effort escalation on the same model), else the verification pause.
std::optional<RunOutcome> evidenceRetryPolicy(RunContext& ctx, const StepRef& ref, StepAttemptState& st,
                                              const agent::StageReport& reply);

// Throws "Stage '{name}' reverify could not justify stronger intelligence without fresh semantic
// evidence: {reason}" unless the turn gives fresh semantic evidence.
void requireFreshSemanticEvidence(const StepRef& ref, const StepAttemptState& st, const TurnRecord& turn,
                                  const agent::StageReport& reply);

}  // namespace vantle::engine
