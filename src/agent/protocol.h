// The agent reply protocol: the JSON that scout and stage turns must return, its tolerant extraction
// from the final message (parseJson) and its normalisation (validateScout, validateStage).
// Replies stay ordered JSON documents (they keep fields the program does not know); the typed records
// below are read from a normalised reply with the accessors at the end.
// Promises: after validateScout every kept stage has exactly the ScoutStage fields; after
// validateStage every list and text field exists with the right type except summary, failureKind and
// failureReason, which are carried as the agent sent them. Scores are limited to 0..100, not rounded.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vantle::agent {

// Top level: summary, complexity, risk, ambiguity, scope, requiresDeepReasoning, stages,
// successCriteria (carried as sent, except stages).
using ScoutReport = Json;
// status, summary, changedFiles, tests, failureKind, failureReason, nextComplexity, adversarialChecks,
// counterexamplesFound, repairsApplied, regressionTestsAdded, residualRisks, deliverable, artifacts.
using StageReport = Json;

struct ScoutStage {
  std::string name;
  std::string goal;
  std::string action;  // read, edit, verify
  double complexity = 0;
  double reasoning = 0;
  double risk = 0;
  double ambiguity = 0;
  double scope = 0;
  double mechanical = 0;
  double verificationDifficulty = 0;
};
void to_json(Json& j, const ScoutStage& s);
void from_json(const Json& j, ScoutStage& s);

struct AdversarialCheck {
  std::string id;
  std::string description;
  std::string command;
  std::string outcome;  // passed, failed, or unknown after normalisation
  std::string observation;
  std::string coverage;
  std::string evidenceMarker;
};
void to_json(Json& j, const AdversarialCheck& c);
void from_json(const Json& j, AdversarialCheck& c);

struct ResidualRisk {
  std::string severity;  // low, medium, high
  std::string description;
  std::string mitigation;
};
void to_json(Json& j, const ResidualRisk& r);
void from_json(const Json& j, ResidualRisk& r);

// The shipped reply schemas (<shipped data>/schemas/{scout,stage}.schema.json).
std::string scoutSchemaPath();
std::string stageSchemaPath();

// The JSON value in text (whole, else the span from the first "{" to the last "}"), or throws
// "{label} did not return valid JSON. Last message: {first 800 characters}".
Json parseJson(std::string_view text, std::string_view label);

// Normalises in place and returns the value; throws "Scout returned no executable stages".
ScoutReport& validateScout(ScoutReport& value, int maxStages);
// Normalises in place and returns the value; throws "Stage returned invalid status".
StageReport& validateStage(StageReport& value);

// Typed reads of normalised replies (tolerant of missing members).
std::vector<ScoutStage> scoutStages(const ScoutReport& report);
std::vector<AdversarialCheck> adversarialChecks(const StageReport& report);
std::vector<ResidualRisk> residualRisks(const StageReport& report);
std::vector<std::string> stringList(const Json& report, const char* key);

}  // namespace vantle::agent
