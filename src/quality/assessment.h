// Verification assessment: judges a verification turn's reply (a StageReport) against the shell
// commands the provider observed in that turn. It audits reported tests and adversarial checks against
// the executions and their evidence markers (VerificationEvidence), weighs counterexamples, repairs
// and residual risks, and returns a VerificationAssessment: proven, or why not and how to retry.
//
// Promises:
// - Pure: no state, no I/O; replies are read tolerantly (wrong types count as empty lists/texts).
// - The marker binds a check to an execution; each execution proves at most one check; an execution
//   that only echoes a marker proves nothing.
// - VerificationEvidence's member names and order are part of the ledger format.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol.h"
#include "agent/provider.h"
#include "base/json.h"

namespace vantle::quality {

// Risk labels by rank: none 0, low 1, medium 2, high 3.
inline constexpr std::string_view RISK_ORDER[] = {"none", "low", "medium", "high"};
// The rank of a label; -1 for an unknown label.
int riskRank(std::string_view label);

// Why a failed verification should be retried.
namespace retry_cause {
inline constexpr std::string_view COUNTEREXAMPLE = "counterexample";
inline constexpr std::string_view REPAIR_FAILURE = "repair_failure";
inline constexpr std::string_view SEMANTIC_UNCERTAINTY = "semantic_uncertainty";
inline constexpr std::string_view COMMAND_INVOCATION = "command_invocation";
inline constexpr std::string_view EVIDENCE_COLLECTION = "evidence_collection";
}  // namespace retry_cause
// evidence_collection and command_invocation: the proof is missing, not the capability.
bool isEvidenceOnlyCause(std::string_view cause);

struct VerificationOptions {
  bool requireExecutedEvidence = true;
  bool allowNonCommandEvidence = false;
  bool requireAdversarialChecks = true;
  std::optional<bool> repositoryChangedDuringTurn;  // nullopt: unknown
  // initial, diagnostic, retry, evidence_retry, reverify
  std::string verificationPhase = "initial";
  std::vector<std::string> requiredCoverageTags;
};

// The audit of one verification turn (persisted in the quality_assessment ledger entry).
struct VerificationEvidence {
  bool requireExecutedEvidence = true;
  int totalExecutions = 0;
  int successfulExecutions = 0;
  int failedExecutions = 0;
  int reportedTests = 0;
  int matchedTests = 0;
  int observedTestCommands = 0;
  std::vector<std::string> observedTestCommandLines;
  int observedDiagnosticCommands = 0;
  std::vector<std::string> observedDiagnosticCommandLines;
  bool testEvidenceSatisfied = false;
  std::string testEvidenceMode = "none";  // reported-command-match, observed-test-command, none
  bool diagnosticEvidenceSatisfied = false;
  std::string diagnosticEvidenceMode = "none";  // ... or observed-diagnostic-command
  std::vector<std::string> unmatchedTests;
  int reportedAdversarialChecks = 0;
  int matchedAdversarialChecks = 0;
  std::vector<std::string> unmatchedAdversarialChecks;
  std::vector<std::string> duplicateAdversarialIds;
  std::vector<std::string> missingEvidenceMarkers;
  std::vector<std::string> adversarialCommandTextMismatches;
  std::vector<std::string> rejectedMarkerOnlyCommands;
  int adversarialCommandTextMatches = 0;
  std::vector<std::string> matchedCoverageTags;
  std::vector<std::string> requiredCoverageTags;
  std::vector<std::string> missingRequiredCoverage;
  int uniqueAdversarialExecutions = 0;
};
void to_json(Json& j, const VerificationEvidence& e);
void from_json(const Json& j, VerificationEvidence& e);

// The verdict on a verification turn. In JSON, requiresReverify, unresolvedCounterexample and
// missingRegressionTest appear only when true; failureKind and reason only when set; retryCause is
// null when accepted; evidence is null when absent.
struct VerificationAssessment {
  bool accepted = false;
  bool requiresReverify = false;
  bool retry = false;
  std::optional<std::string> failureKind;  // evidence or tests
  std::optional<std::string> retryCause;
  std::optional<std::string> reason;
  std::string highestRisk = "none";
  std::vector<agent::ResidualRisk> residualRisks;
  bool unresolvedCounterexample = false;
  bool missingRegressionTest = false;
  std::optional<VerificationEvidence> evidence;
};
void to_json(Json& j, const VerificationAssessment& a);
void from_json(const Json& j, VerificationAssessment& a);

// Execution states: failed when the exit code is a number other than 0 or the status is "failed";
// successful otherwise (a null exit code reads as 0).
bool isFailedExecution(const agent::CommandExecution& execution);
// The marker is non-empty and among the execution's evidenceMarkers or in its output.
bool bearsMarker(const agent::CommandExecution& execution, std::string_view marker);

// Trimmed, lower-cased, white-space runs as "-"; empty gives "general".
std::string normalizeCoverageTag(std::string_view tag);
// The reply's adversarialChecks value normalised (not a list: none).
std::vector<agent::AdversarialCheck> normalizeAdversarialChecks(const Json& checks);
// The reply's residualRisks value normalised; severities none/low/medium/high stay (lower-cased),
// anything else becomes low (not a list: none).
std::vector<agent::ResidualRisk> normalizeResidualRisks(const Json& risks);
// The highest label among the risks, "none" for no risks.
std::string highestResidualRisk(const Json& risks);
std::string highestResidualRisk(const std::vector<agent::ResidualRisk>& risks);
// Same as highestResidualRisk.
std::string riskLabel(const Json& risks);
std::string riskLabel(const std::vector<agent::ResidualRisk>& risks);

// The audit; reads requireExecutedEvidence and requiredCoverageTags of the options.
VerificationEvidence auditVerificationEvidence(const agent::StageReport& result,
                                               const std::vector<agent::CommandExecution>& commandExecutions,
                                               const VerificationOptions& options = {});

// The verdict: the first of the thirteen rules that applies.
VerificationAssessment assessVerification(const agent::StageReport& result,
                                          const std::vector<agent::CommandExecution>& commandExecutions,
                                          const VerificationOptions& options = {});

// The retry cause of a reply (evidence may be absent); reads verificationPhase.
std::string classifyVerificationRetryCause(const agent::StageReport& result,
                                           const std::optional<VerificationEvidence>& evidence,
                                           const VerificationOptions& options = {});

// True when some execution is failed and test-like.
bool hasFailedTestExecution(const std::vector<agent::CommandExecution>& commandExecutions);

}  // namespace vantle::quality
