/*
 * Judges whether a verification turn's report may close a stage, by checking what the report
 * claims against the commands actually executed in that turn. The normalize functions turn loose
 * report JSON (strings or objects) into adversarial checks and residual risks;
 * auditVerificationEvidence counts executions, matches reported tests, binds checks to executions
 * through bindChecks and collects coverage tags. assessVerification runs that audit, then applies
 * its gates in a fixed order (evidence, unrepaired defects, residual risk, repair follow-up) and
 * returns the first rejection or an acceptance. classifyVerificationRetryCause picks the retry
 * cause for the evidence rejections, and the to_json/from_json pairs persist the audit and the
 * verdict.
 */
#include "quality/assessment.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "quality/command_evidence.h"

namespace vantle::quality {

namespace {

using agent::AdversarialCheck;
using agent::CommandExecution;
using agent::ResidualRisk;

// A value's ordinary text form, or `fallback` for a missing, null, false, 0 or empty value.
std::string textOr(const Json* value, const std::string& fallback) {
  // Missing, null, empty-string, false, 0 and NaN all collapse to `fallback`, so an entry like
  // {"id": 0} still gets its default id "check-1"; arrays and objects are never treated as empty
  // and come back as compact JSON.
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    return s.empty() ? fallback : s;
  }
  if (value->is_boolean()) return value->get<bool>() ? "true" : fallback;
  if (value->is_number()) {
    const double d = value->get<double>();
    return d == 0 || std::isnan(d) ? fallback : text::jsNumber(d);
  }
  return json::dumpCompact(*value);
}

// String(value) as JavaScript would give it for the scalar cases.
std::string plainText(const Json& value) {
  // Arrays and objects, which have no scalar form, fall back to compact JSON text.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return text::jsNumber(value.get<double>());
  return json::dumpCompact(value);
}

// A missing or non-array member gives an empty list; every entry is kept as text, so [null]
// becomes {"null"} and counts as a non-empty list for the checks in classifyVerificationRetryCause
// and assessVerification.
std::vector<std::string> textList(const Json& result, const char* key) {
  std::vector<std::string> out;
  const Json* list = json::member(result, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) out.push_back(plainText(entry));
  return out;
}

// Linear search keeps first-seen order and drops repeats; the lists it feeds hold only a few ids
// or tags.
void recordOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Precedence is fixed: a reported test that matched an execution wins over a merely observed test
// command, and diagnostic commands count only when `diagnostic` is set, so the test-evidence mode
// can never read "observed-diagnostic-command".
std::string evidenceMode(bool reportedMatch, bool observedTest, bool observedDiagnostic, bool diagnostic) {
  if (reportedMatch) return "reported-command-match";
  if (observedTest) return "observed-test-command";
  if (diagnostic && observedDiagnostic) return "observed-diagnostic-command";
  return "none";
}

// Greedy binding of checks to executions, in check order; each execution proves at most one check.
void bindChecks(const std::vector<AdversarialCheck>& checks, const std::vector<CommandExecution>& executions,
                VerificationEvidence& ev) {
  // `bound` is what makes each execution prove at most one check; because binding is greedy in
  // check order, an earlier check can take an execution that a later check would also have
  // matched, leaving the later one unmatched.
  std::vector<bool> bound(executions.size(), false);
  for (const auto& check : checks) {
    // Any outcome other than "failed" (including "unknown") must be proved by a successful
    // execution, and a "failed" check only by a failed one.
    const bool wantFailed = check.outcome == "failed";
    std::vector<size_t> candidates;
    for (size_t i = 0; i < executions.size(); ++i) {
      const auto& execution = executions[i];
      if (bound[i] || isFailedExecution(execution) != wantFailed) continue;
      if (!bearsMarker(execution, check.evidenceMarker)) continue;
      // A marker-only command is rejected even though it bears the marker; the check id is
      // recorded and the search goes on with the next execution.
      if (isMarkerOnlyCommand(execution.command)) {
        recordOnce(ev.rejectedMarkerOnlyCommands, check.id);
        continue;
      }
      candidates.push_back(i);
    }
    if (!candidates.empty()) {
      // Among the marker-bearing candidates, the first whose command text matches the check's own
      // command is preferred; otherwise the first candidate is bound and the check is listed as a
      // text mismatch, so it still counts as matched.
      auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](size_t i) {
        return commandsMatch(check.command, executions[i].command);
      });
      const bool textMatch = chosen != candidates.end();
      const size_t index = textMatch ? *chosen : candidates.front();
      bound[index] = true;
      ++ev.matchedAdversarialChecks;
      ++ev.uniqueAdversarialExecutions;
      recordOnce(ev.matchedCoverageTags, check.coverage);
      if (textMatch) {
        ++ev.adversarialCommandTextMatches;
      } else {
        recordOnce(ev.adversarialCommandTextMismatches, check.id);
      }
      continue;
    }
    // No execution carried the marker: this second pass only explains why, finding the first
    // unbound execution with the right failure status whose command text matches, and the check is
    // listed as unmatched whatever it finds.
    for (size_t i = 0; i < executions.size(); ++i) {
      const auto& execution = executions[i];
      if (bound[i] || isFailedExecution(execution) != wantFailed) continue;
      if (!commandsMatch(check.command, execution.command)) continue;
      // The probe ran but printed no proof.
      if (!check.evidenceMarker.empty() && !bearsMarker(execution, check.evidenceMarker)) {
        recordOnce(ev.missingEvidenceMarkers, check.id);
      }
      break;
    }
    ev.unmatchedAdversarialChecks.push_back(check.id);
  }
}

std::string joinIds(const std::vector<std::string>& ids) {
  return text::join(ids, ", ");
}

// Every rejection asks for a retry; the caller's `finish` adds the risk and evidence fields
// afterwards.
VerificationAssessment reject(std::string failureKind, std::string cause, std::string reason) {
  VerificationAssessment a;
  a.accepted = false;
  a.retry = true;
  a.failureKind = std::move(failureKind);
  a.retryCause = std::move(cause);
  a.reason = std::move(reason);
  return a;
}

}  // namespace

// The comparison is exact and case-sensitive, so callers lowercase first; the index into
// RISK_ORDER is the rank, and -1 marks a label that is not in it.
int riskRank(std::string_view label) {
  for (size_t i = 0; i < std::size(RISK_ORDER); ++i) {
    if (RISK_ORDER[i] == label) return static_cast<int>(i);
  }
  return -1;
}

bool isEvidenceOnlyCause(std::string_view cause) {
  return cause == retry_cause::EVIDENCE_COLLECTION || cause == retry_cause::COMMAND_INVOCATION;
}

// A missing exit code counts as 0, so an execution fails only on a non-zero exit code or a
// "failed" status.
bool isFailedExecution(const CommandExecution& execution) {
  return execution.exitCode.value_or(0) != 0 || execution.status == "failed";
}

bool bearsMarker(const CommandExecution& execution, std::string_view marker) {
  return bearsMarker(execution.evidenceMarkers, execution.output, marker);
}

// Whitespace runs collapse into one '\x01' placeholder that becomes '-' at the end, so hyphens
// already in the tag are not merged with them; for example "  Edge   Cases\tUTF8 " gives
// "edge-cases-utf8", and a blank tag gives "general".
std::string normalizeCoverageTag(std::string_view tag) {
  std::string out;
  for (char c : text::toLower(text::trim(tag))) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!space) {
      out += c;
    } else if (out.empty() || out.back() != '\x01') {
      out += '\x01';
    }
  }
  std::replace(out.begin(), out.end(), '\x01', '-');
  return out.empty() ? "general" : out;
}

// A non-array gives no checks. `n` counts every entry, so default ids follow list position: in
// ["probe", {}] the second entry gets "check-2" and "Adversarial check 2".
std::vector<AdversarialCheck> normalizeAdversarialChecks(const Json& checks) {
  std::vector<AdversarialCheck> out;
  if (!checks.is_array()) return out;
  size_t n = 0;
  for (const auto& entry : checks) {
    ++n;
    const std::string defaultId = "check-" + std::to_string(n);
    AdversarialCheck check;
    // A bare string is only a description: it has no command and no marker, and its outcome is
    // "unknown".
    if (entry.is_string()) {
      check.id = defaultId;
      check.description = entry.get<std::string>();
      check.outcome = "unknown";
      check.coverage = "general";
      out.push_back(std::move(check));
      continue;
    }
    check.id = textOr(json::member(entry, "id"), defaultId);
    check.description = textOr(json::member(entry, "description"), "Adversarial check " + std::to_string(n));
    check.command = textOr(json::member(entry, "command"), "");
    const std::string outcome = text::toLower(textOr(json::member(entry, "outcome"), ""));
    // Outcomes other than "passed" or "failed", after lowercasing, become "unknown".
    check.outcome = outcome == "passed" || outcome == "failed" ? outcome : "unknown";
    check.observation = textOr(json::member(entry, "observation"), "");
    check.coverage = normalizeCoverageTag(textOr(json::member(entry, "coverage"), "general"));
    check.evidenceMarker = text::trim(textOr(json::member(entry, "evidenceMarker"), ""));
    out.push_back(std::move(check));
  }
  return out;
}

// A non-array gives no risks; bare strings and severities that are not in RISK_ORDER after
// lowercasing all become "low", so every normalized severity has a rank.
std::vector<ResidualRisk> normalizeResidualRisks(const Json& risks) {
  std::vector<ResidualRisk> out;
  if (!risks.is_array()) return out;
  size_t n = 0;
  for (const auto& entry : risks) {
    ++n;
    ResidualRisk risk;
    if (entry.is_string()) {
      risk.severity = "low";
      risk.description = entry.get<std::string>();
      out.push_back(std::move(risk));
      continue;
    }
    const std::string severity = text::toLower(textOr(json::member(entry, "severity"), ""));
    risk.severity = riskRank(severity) >= 0 ? severity : "low";
    risk.description = textOr(json::member(entry, "description"), "Residual risk " + std::to_string(n));
    risk.mitigation = textOr(json::member(entry, "mitigation"), "");
    out.push_back(std::move(risk));
  }
  return out;
}

// The highest rank wins; an unknown severity counts as "low", and an empty list gives the label at
// RISK_ORDER index 0.
std::string highestResidualRisk(const std::vector<ResidualRisk>& risks) {
  int highest = 0;
  for (const auto& risk : risks) {
    const int rank = riskRank(text::toLower(risk.severity));
    highest = std::max(highest, rank < 0 ? riskRank("low") : rank);
  }
  return std::string(RISK_ORDER[highest]);
}

std::string highestResidualRisk(const Json& risks) {
  return highestResidualRisk(normalizeResidualRisks(risks));
}
std::string riskLabel(const Json& risks) {
  return highestResidualRisk(risks);
}
std::string riskLabel(const std::vector<ResidualRisk>& risks) {
  return highestResidualRisk(risks);
}

// Failed executions count only toward `failedExecutions` and never toward observed test or
// diagnostic commands; a single successful command can count as both a test and a diagnostic
// command.
VerificationEvidence auditVerificationEvidence(const agent::StageReport& result,
                                               const std::vector<CommandExecution>& commandExecutions,
                                               const VerificationOptions& options) {
  const std::vector<std::string> tests = textList(result, "tests");
  const Json* checksValue = json::member(result, "adversarialChecks");
  const std::vector<AdversarialCheck> checks =
      checksValue ? normalizeAdversarialChecks(*checksValue) : std::vector<AdversarialCheck>{};

  VerificationEvidence ev;
  ev.requireExecutedEvidence = options.requireExecutedEvidence;
  ev.totalExecutions = static_cast<int>(commandExecutions.size());
  for (const auto& execution : commandExecutions) {
    if (isFailedExecution(execution)) {
      ++ev.failedExecutions;
      continue;
    }
    ++ev.successfulExecutions;
    if (isTestLikeCommand(execution.command)) {
      ++ev.observedTestCommands;
      ev.observedTestCommandLines.push_back(execution.command);
    }
    if (isDiagnosticEvidenceCommand(execution.command)) {
      ++ev.observedDiagnosticCommands;
      ev.observedDiagnosticCommandLines.push_back(execution.command);
    }
  }

  ev.reportedTests = static_cast<int>(tests.size());
  // Unlike check binding, test matching is not exclusive: one successful execution can match any
  // number of reported tests.
  for (const auto& test : tests) {
    const bool matched = std::any_of(commandExecutions.begin(), commandExecutions.end(), [&](const auto& e) {
      return !isFailedExecution(e) && commandsMatch(test, e.command);
    });
    if (matched) {
      ++ev.matchedTests;
    } else {
      ev.unmatchedTests.push_back(test);
    }
  }
  // Test evidence is satisfied by either a matched reported test or any observed test command;
  // diagnostic evidence also accepts a diagnostic command alone.
  ev.testEvidenceSatisfied = ev.matchedTests > 0 || ev.observedTestCommands > 0;
  ev.testEvidenceMode = evidenceMode(ev.matchedTests > 0, ev.observedTestCommands > 0, false, false);
  ev.diagnosticEvidenceSatisfied = ev.testEvidenceSatisfied || ev.observedDiagnosticCommands > 0;
  ev.diagnosticEvidenceMode =
      evidenceMode(ev.matchedTests > 0, ev.observedTestCommands > 0, ev.observedDiagnosticCommands > 0, true);

  ev.reportedAdversarialChecks = static_cast<int>(checks.size());
  bindChecks(checks, commandExecutions, ev);

  // Duplicate ids are found after binding, so every copy of a repeated id was still bound or
  // listed on its own; each repeated id is reported once.
  std::vector<std::string> seen;
  for (const auto& check : checks) {
    if (contains(seen, check.id)) {
      recordOnce(ev.duplicateAdversarialIds, check.id);
    } else {
      seen.push_back(check.id);
    }
  }

  // Required tags are normalized the same way as check coverage, so "Edge Cases" is met by a bound
  // check tagged "edge  cases"; only checks that were actually bound contribute coverage.
  for (const auto& tag : options.requiredCoverageTags)
    recordOnce(ev.requiredCoverageTags, normalizeCoverageTag(tag));
  for (const auto& tag : ev.requiredCoverageTags) {
    if (!contains(ev.matchedCoverageTags, tag)) ev.missingRequiredCoverage.push_back(tag);
  }
  return ev;
}

// Causes are tried in priority order: a counterexample or any failed check, then listed repairs,
// then medium-or-higher residual risk or a "reasoning" failure kind, then failed executions, then
// permission or environment failures, then "tests" (whose cause depends on the phase), and
// evidence collection when nothing else applies.
std::string classifyVerificationRetryCause(const agent::StageReport& result,
                                           const std::optional<VerificationEvidence>& evidence,
                                           const VerificationOptions& options) {
  // A missing failure kind reads as "none", and the comparisons below are against lowercased text.
  const std::string failureKind = text::toLower(textOr(json::member(result, "failureKind"), "none"));
  const Json* checksValue = json::member(result, "adversarialChecks");
  const auto checks =
      checksValue ? normalizeAdversarialChecks(*checksValue) : std::vector<AdversarialCheck>{};
  const bool checkFailed =
      std::any_of(checks.begin(), checks.end(), [](const auto& c) { return c.outcome == "failed"; });
  if (!textList(result, "counterexamplesFound").empty() || checkFailed) {
    return std::string(retry_cause::COUNTEREXAMPLE);
  }
  if (!textList(result, "repairsApplied").empty()) return std::string(retry_cause::REPAIR_FAILURE);
  const Json* risks = json::member(result, "residualRisks");
  const int risk = riskRank(risks ? highestResidualRisk(*risks) : "none");
  if (risk >= riskRank("medium") || failureKind == "reasoning") {
    return std::string(retry_cause::SEMANTIC_UNCERTAINTY);
  }
  if (evidence && evidence->failedExecutions > 0) return std::string(retry_cause::COMMAND_INVOCATION);
  if (failureKind == "permissions" || failureKind == "environment") {
    return std::string(retry_cause::COMMAND_INVOCATION);
  }
  if (failureKind == "tests") {
    // In the diagnostic and evidence_retry phases a "tests" failure is treated as a command
    // problem; in any other phase it counts as semantic uncertainty.
    const auto& phase = options.verificationPhase;
    return std::string(phase == "diagnostic" || phase == "evidence_retry"
                           ? retry_cause::COMMAND_INVOCATION
                           : retry_cause::SEMANTIC_UNCERTAINTY);
  }
  return std::string(retry_cause::EVIDENCE_COLLECTION);
}

VerificationAssessment assessVerification(const agent::StageReport& result,
                                          const std::vector<CommandExecution>& commandExecutions,
                                          const VerificationOptions& options) {
  const Json* risksValue = json::member(result, "residualRisks");
  std::vector<ResidualRisk> risks =
      risksValue ? normalizeResidualRisks(*risksValue) : std::vector<ResidualRisk>{};
  const std::string highest = highestResidualRisk(risks);
  const auto tests = textList(result, "tests");
  const auto counterexamples = textList(result, "counterexamplesFound");
  const auto repairs = textList(result, "repairsApplied");
  const auto regressionTests = textList(result, "regressionTestsAdded");
  const auto changedFiles = textList(result, "changedFiles");
  const Json* checksValue = json::member(result, "adversarialChecks");
  const auto checks =
      checksValue ? normalizeAdversarialChecks(*checksValue) : std::vector<AdversarialCheck>{};
  // The audit always runs, even when a gate below rejects early, so every verdict carries its
  // evidence.
  VerificationEvidence ev = auditVerificationEvidence(result, commandExecutions, options);

  const std::string& phase = options.verificationPhase;
  bool repairOccurred;
  // The first branch applies only when the option compares equal to false, and the second only
  // when it compares equal to true in the reverify phase, where a repair counts only if both
  // counterexamples and repairs are listed. Every other case falls to the third branch: listed
  // repairs, or counterexamples together with changed files.
  if (options.repositoryChangedDuringTurn == false) {
    repairOccurred = false;
  } else if (options.repositoryChangedDuringTurn == true && phase == "reverify") {
    repairOccurred = !counterexamples.empty() && !repairs.empty();
  } else {
    repairOccurred = !repairs.empty() || (!counterexamples.empty() && !changedFiles.empty());
  }

  const bool diagnostic = phase == "diagnostic";
  const bool evidenceSatisfied = diagnostic ? ev.diagnosticEvidenceSatisfied : ev.testEvidenceSatisfied;
  // In the diagnostic phase observed diagnostic commands are added to the primary count; elsewhere
  // only test commands count.
  const int primaryObserved = ev.observedTestCommands + (diagnostic ? ev.observedDiagnosticCommands : 0);

  // Each verdict, accepted or rejected, leaves through here so that it carries the highest risk,
  // the normalized risks and the audit.
  auto finish = [&](VerificationAssessment a) {
    a.highestRisk = highest;
    a.residualRisks = risks;
    a.evidence = ev;
    return a;
  };
  // The cause is computed only when an evidence gate rejects; the later gates name their cause
  // directly.
  auto cause = [&] { return classifyVerificationRetryCause(result, ev, options); };

  // Nothing to stand on at all.
  const bool noTestEvidence = !options.allowNonCommandEvidence && tests.empty() && primaryObserved == 0;
  const bool noChecks = options.requireAdversarialChecks && checks.empty();
  if (noTestEvidence || noChecks) {
    std::string reason = "Verification evidence incomplete: ";
    if (noTestEvidence) reason += "no successful test command observed";
    if (noTestEvidence && noChecks) reason += "; ";
    if (noChecks) reason += "no adversarial check reported";
    return finish(reject("evidence", cause(), reason));
  }

  // What was claimed must be what ran.
  if (options.requireExecutedEvidence) {
    if (commandExecutions.empty()) {
      return finish(reject(
          "evidence", cause(),
          "Verification claimed checks, but Codex emitted no command-execution evidence for this turn."));
    }
    if (!evidenceSatisfied) {
      return finish(reject("evidence", cause(),
                           diagnostic
                               ? "Diagnostic verification had no successful test/profile/benchmark command "
                                 "evidence in the Codex execution stream."
                               : "Verification had no successful test-like command evidence in the Codex "
                                 "execution stream."));
    }
    if (!ev.duplicateAdversarialIds.empty()) {
      return finish(
          reject("evidence", cause(),
                 "Verification reused adversarial check id(s): " + joinIds(ev.duplicateAdversarialIds) +
                     ". Each claimed check must have a unique id."));
    }
    // Example: three reported checks with two bound gives "reported 3 ... only 2", and the ids
    // gathered by bindChecks for a missing marker or a marker-only command are appended as hints.
    if (ev.matchedAdversarialChecks < ev.reportedAdversarialChecks) {
      std::string reason = "Verification reported " + std::to_string(ev.reportedAdversarialChecks) +
                           " adversarial check(s), but only " + std::to_string(ev.matchedAdversarialChecks) +
                           " had unique executed proof-marker evidence in the Codex execution stream.";
      if (!ev.missingEvidenceMarkers.empty()) {
        reason += " Missing/incorrect proof marker for: " + joinIds(ev.missingEvidenceMarkers) + ".";
      }
      if (!ev.rejectedMarkerOnlyCommands.empty()) {
        reason += " Marker-only command rejected for: " + joinIds(ev.rejectedMarkerOnlyCommands) + ".";
      }
      return finish(reject("evidence", cause(), reason));
    }
    if (!ev.missingRequiredCoverage.empty()) {
      return finish(reject("evidence", cause(),
                           "Verification is missing required adversarial coverage: " +
                               joinIds(ev.missingRequiredCoverage) + "."));
    }
  }

  // A reproduced defect must be repaired.
  const bool checkFailed =
      std::any_of(checks.begin(), checks.end(), [](const auto& c) { return c.outcome == "failed"; });
  if (!counterexamples.empty() && repairs.empty()) {
    auto a =
        reject("tests", std::string(retry_cause::COUNTEREXAMPLE),
               "Verification reproduced a counterexample but did not repair it; completion is blocked until "
               "the defect is fixed and reverified.");
    a.unresolvedCounterexample = true;
    return finish(std::move(a));
  }
  if (checkFailed && repairs.empty()) {
    auto a =
        reject("tests", std::string(retry_cause::COUNTEREXAMPLE),
               "An adversarial verification command failed without a corresponding repair; completion is "
               "blocked.");
    a.unresolvedCounterexample = true;
    return finish(std::move(a));
  }

  // Residual risk.
  if (highest == "high") {
    return finish(reject("tests", std::string(retry_cause::SEMANTIC_UNCERTAINTY),
                         "High residual risk remains unresolved; completion is blocked."));
  }
  if (highest == "medium") {
    return finish(
        reject("tests", std::string(retry_cause::SEMANTIC_UNCERTAINTY),
               "Medium residual risk requires additional verification or mitigation before completion."));
  }

  // A repair needs a regression test and a clean pass.
  if (!counterexamples.empty() && repairOccurred && regressionTests.empty()) {
    auto a = reject("tests", std::string(retry_cause::REPAIR_FAILURE),
                    "A counterexample caused a repair but no regression test was added for it.");
    a.missingRegressionTest = true;
    return finish(std::move(a));
  }
  if (repairOccurred) {
    auto a = reject(
        "tests", std::string(retry_cause::REPAIR_FAILURE),
        "Verification changed the implementation; a clean reverify pass is required before completion.");
    a.requiresReverify = true;
    return finish(std::move(a));
  }

  // 13.
  VerificationAssessment accepted;
  accepted.accepted = true;
  accepted.retry = false;
  return finish(std::move(accepted));
}

// True when at least one execution both failed and looks like a test command.
bool hasFailedTestExecution(const std::vector<CommandExecution>& commandExecutions) {
  return std::any_of(commandExecutions.begin(), commandExecutions.end(),
                     [](const auto& e) { return isFailedExecution(e) && isTestLikeCommand(e.command); });
}

// ---- JSON ----

void to_json(Json& j, const VerificationEvidence& e) {
  // Every field is written, including zeros and empty lists, so a saved audit always has the same
  // shape.
  j = Json::object();
  j["requireExecutedEvidence"] = e.requireExecutedEvidence;
  j["totalExecutions"] = e.totalExecutions;
  j["successfulExecutions"] = e.successfulExecutions;
  j["failedExecutions"] = e.failedExecutions;
  j["reportedTests"] = e.reportedTests;
  j["matchedTests"] = e.matchedTests;
  j["observedTestCommands"] = e.observedTestCommands;
  j["observedTestCommandLines"] = e.observedTestCommandLines;
  j["observedDiagnosticCommands"] = e.observedDiagnosticCommands;
  j["observedDiagnosticCommandLines"] = e.observedDiagnosticCommandLines;
  j["testEvidenceSatisfied"] = e.testEvidenceSatisfied;
  j["testEvidenceMode"] = e.testEvidenceMode;
  j["diagnosticEvidenceSatisfied"] = e.diagnosticEvidenceSatisfied;
  j["diagnosticEvidenceMode"] = e.diagnosticEvidenceMode;
  j["unmatchedTests"] = e.unmatchedTests;
  j["reportedAdversarialChecks"] = e.reportedAdversarialChecks;
  j["matchedAdversarialChecks"] = e.matchedAdversarialChecks;
  j["unmatchedAdversarialChecks"] = e.unmatchedAdversarialChecks;
  j["duplicateAdversarialIds"] = e.duplicateAdversarialIds;
  j["missingEvidenceMarkers"] = e.missingEvidenceMarkers;
  j["adversarialCommandTextMismatches"] = e.adversarialCommandTextMismatches;
  j["rejectedMarkerOnlyCommands"] = e.rejectedMarkerOnlyCommands;
  j["adversarialCommandTextMatches"] = e.adversarialCommandTextMatches;
  j["matchedCoverageTags"] = e.matchedCoverageTags;
  j["requiredCoverageTags"] = e.requiredCoverageTags;
  j["missingRequiredCoverage"] = e.missingRequiredCoverage;
  j["uniqueAdversarialExecutions"] = e.uniqueAdversarialExecutions;
}

namespace {

// Any numeric member is read as a double and cast to int, which truncates (2.9 gives 2); a missing
// or non-numeric member reads as 0.
int intOf(const Json& j, const char* key) {
  const Json* v = json::member(j, key);
  return v && v->is_number() ? static_cast<int>(v->get<double>()) : 0;
}

// Unlike textList, entries that are not strings are dropped rather than converted to text.
std::vector<std::string> stringsOf(const Json& j, const char* key) {
  std::vector<std::string> out;
  const Json* v = json::member(j, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& entry : *v) {
    if (entry.is_string()) out.push_back(entry.get<std::string>());
  }
  return out;
}

}  // namespace

void from_json(const Json& j, VerificationEvidence& e) {
  // The reset ensures that fields absent from the JSON take their defaults and not leftover
  // values; requireExecutedEvidence defaults to true when missing.
  e = VerificationEvidence{};
  e.requireExecutedEvidence = json::getBool(j, "requireExecutedEvidence", true);
  e.totalExecutions = intOf(j, "totalExecutions");
  e.successfulExecutions = intOf(j, "successfulExecutions");
  e.failedExecutions = intOf(j, "failedExecutions");
  e.reportedTests = intOf(j, "reportedTests");
  e.matchedTests = intOf(j, "matchedTests");
  e.observedTestCommands = intOf(j, "observedTestCommands");
  e.observedTestCommandLines = stringsOf(j, "observedTestCommandLines");
  e.observedDiagnosticCommands = intOf(j, "observedDiagnosticCommands");
  e.observedDiagnosticCommandLines = stringsOf(j, "observedDiagnosticCommandLines");
  e.testEvidenceSatisfied = json::getBool(j, "testEvidenceSatisfied");
  e.testEvidenceMode = json::getString(j, "testEvidenceMode", "none");
  e.diagnosticEvidenceSatisfied = json::getBool(j, "diagnosticEvidenceSatisfied");
  e.diagnosticEvidenceMode = json::getString(j, "diagnosticEvidenceMode", "none");
  e.unmatchedTests = stringsOf(j, "unmatchedTests");
  e.reportedAdversarialChecks = intOf(j, "reportedAdversarialChecks");
  e.matchedAdversarialChecks = intOf(j, "matchedAdversarialChecks");
  e.unmatchedAdversarialChecks = stringsOf(j, "unmatchedAdversarialChecks");
  e.duplicateAdversarialIds = stringsOf(j, "duplicateAdversarialIds");
  e.missingEvidenceMarkers = stringsOf(j, "missingEvidenceMarkers");
  e.adversarialCommandTextMismatches = stringsOf(j, "adversarialCommandTextMismatches");
  e.rejectedMarkerOnlyCommands = stringsOf(j, "rejectedMarkerOnlyCommands");
  e.adversarialCommandTextMatches = intOf(j, "adversarialCommandTextMatches");
  e.matchedCoverageTags = stringsOf(j, "matchedCoverageTags");
  e.requiredCoverageTags = stringsOf(j, "requiredCoverageTags");
  e.missingRequiredCoverage = stringsOf(j, "missingRequiredCoverage");
  e.uniqueAdversarialExecutions = intOf(j, "uniqueAdversarialExecutions");
}

void to_json(Json& j, const VerificationAssessment& a) {
  j = Json::object();
  j["accepted"] = a.accepted;
  // The three flags requiresReverify, unresolvedCounterexample and missingRegressionTest are
  // written only when true, and failureKind and reason only when set, so from_json must read their
  // absence as false or unset.
  if (a.requiresReverify) j["requiresReverify"] = true;
  j["retry"] = a.retry;
  if (a.failureKind) j["failureKind"] = *a.failureKind;
  j["retryCause"] = json::optional(a.retryCause);
  if (a.reason) j["reason"] = *a.reason;
  j["highestRisk"] = a.highestRisk;
  Json risks = Json::array();
  for (const auto& r : a.residualRisks) {
    risks.push_back(
        Json{{"severity", r.severity}, {"description", r.description}, {"mitigation", r.mitigation}});
  }
  j["residualRisks"] = std::move(risks);
  if (a.unresolvedCounterexample) j["unresolvedCounterexample"] = true;
  if (a.missingRegressionTest) j["missingRegressionTest"] = true;
  // A verdict without an audit saves "evidence" as null.
  j["evidence"] = a.evidence ? Json(*a.evidence) : Json(nullptr);
}

void from_json(const Json& j, VerificationAssessment& a) {
  a = VerificationAssessment{};
  a.accepted = json::getBool(j, "accepted");
  a.requiresReverify = json::getBool(j, "requiresReverify");
  // An older record without "retry" gets its value from the verdict: a rejection retries and an
  // acceptance does not.
  a.retry = json::getBool(j, "retry", !a.accepted);
  a.failureKind = json::optString(j, "failureKind");
  a.retryCause = json::optString(j, "retryCause");
  a.reason = json::optString(j, "reason");
  a.highestRisk = json::getString(j, "highestRisk", "none");
  // Saved risks pass through normalization again, so a severity that is not in RISK_ORDER comes
  // back as "low".
  if (const Json* risks = json::member(j, "residualRisks")) a.residualRisks = normalizeResidualRisks(*risks);
  a.unresolvedCounterexample = json::getBool(j, "unresolvedCounterexample");
  a.missingRegressionTest = json::getBool(j, "missingRegressionTest");
  // Only an object is read as evidence; null or any other type leaves the evidence unset.
  if (const Json* ev = json::member(j, "evidence"); ev && ev->is_object())
    a.evidence = ev->get<VerificationEvidence>();
}

}  // namespace vantle::quality
