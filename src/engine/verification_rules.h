// The verification rules the step loop and the verification loop share: which coverage a verify
// step must show, how a reply's quality-control spend is filed, when a re-verification has fresh
// semantic evidence, the escalation label and the evidence lines printed when a verify step completes.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/context.h"

namespace vantle::engine {

// True when the turn gives fresh semantic evidence for a re-verification after `retryCause`.
bool hasFreshSemanticEvidence(const std::optional<std::string>& retryCause, const agent::StageReport& reply,
                              const std::vector<agent::CommandExecution>& executions);

// The evidence lines printed when a verify step completes.
void printEvidenceLines(const StepAttemptState& st, const agent::StageReport& reply);

// "counterexampleRepair", "reverification", "evidenceCollection" or "adversarialVerification".
std::string qcSpendCategory(bool requiresReverify, const agent::StageReport& reply, std::string_view phase,
                            bool diagnostic, const std::optional<std::string>& retryCause);

// The coverage tags a verify step must show: "same-key-no-version-change" when the step is not
// diagnostic and its source text and goal mention concurrency or state.
std::vector<std::string> requiredCoverageTags(const planning::ExecutionStep& step, bool diagnostic);

// The escalation label: "Think harder → ..." on the same model, "Escalate model → ..." otherwise.
std::string escalationLabel(const routing::RouteDecision& from, const routing::RouteDecision& to);

}  // namespace vantle::engine
