/*
 * Implements the ledger writers and readers: each entryJson builds one entry's JSON from its
 * record, and each reader's value() rebuilds the record by reading the line's members one at a
 * time. Small helpers turn an absent text into empty text or nullopt and round numbers into int
 * range through json::toWhole. Where a kind has variants (a run's origin, a pause's form), the
 * writer decides which members to emit and the reader infers the variant back from which members
 * are present, so the two must change together.
 */
#include "records/entries.h"

#include <climits>

namespace vantle::records {

namespace {

std::string textOr(const std::optional<std::string_view>& value) {
  // An absent or mistyped member reads as empty text.
  return std::string(value.value_or(std::string_view()));
}

std::optional<std::string> optText(const std::optional<std::string_view>& value) {
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

std::optional<int> optInt(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  // The value is bounded to the int range before the cast, so a huge number in a hand-edited
  // ledger cannot overflow the conversion.
  return static_cast<int>(json::toWhole(*value, 0, INT_MIN, INT_MAX));
}

// The named members of the entry, for the few that are neither text nor a number.
Json membersOf(const json::LineEntry& entry, std::initializer_list<std::string_view> keys) {
  // Falling back to an empty object lets callers use find and contains without checking the type
  // first.
  Json picked = entry.pick(keys);
  return picked.is_object() ? picked : Json::object();
}

}  // namespace

std::string_view entryKind(const json::LineEntry& entry) {
  return entry.textView("kind").value_or(std::string_view());
}

Json entryJson(const RunEntry& e) {
  using Origin = RunEntry::Origin;
  Json j = {{"kind", entry_kind::RUN}, {"provider", e.provider}, {"stage", e.stage}};
  // Only a step's entry gets "action"; the reader relies on its presence to recognise a step.
  if (e.origin == Origin::step) j["action"] = e.action;
  j["phase"] = e.phase;
  j["tier"] = e.tier;
  j["model"] = e.model;
  j["effort"] = e.effort;
  j["modelNeed"] = json::optional(e.modelNeed);
  j["effortNeed"] = json::optional(e.effortNeed);
  j["message"] = e.message;
  j["durationMs"] = e.durationMs;
  j["usage"] = e.usage ? Json(*e.usage) : Json(nullptr);
  j["estimatedCredits"] = json::optional(e.estimatedCredits);
  // The forecast's scout leaves costUsd out when unknown, while the other origins write it as
  // null, so the three branches also differ in member order.
  switch (e.origin) {
    case Origin::forecastScout:
      if (e.costUsd) j["costUsd"] = json::number(*e.costUsd);
      j["threadId"] = json::optional(e.threadId);
      break;
    case Origin::runScout:
      j["threadId"] = json::optional(e.threadId);
      j["requestedThreadId"] = json::optional(e.requestedThreadId);
      j["costUsd"] = json::optional(e.costUsd);
      break;
    case Origin::step:
      j["costUsd"] = json::optional(e.costUsd);
      j["threadId"] = json::optional(e.threadId);
      j["requestedThreadId"] = json::optional(e.requestedThreadId);
      break;
  }
  return j;
}

std::optional<agent::TokenUsage> RunEntryReader::usage() const {
  const Json picked = membersOf(e_, {"usage"});
  auto it = picked.find("usage");
  // A usage that is an object but does not convert to TokenUsage is caught and read as nullopt,
  // keeping the reader from throwing.
  if (it == picked.end() || !it->is_object()) return std::nullopt;
  try {
    return it->get<agent::TokenUsage>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

RunEntry RunEntryReader::value() const {
  RunEntry r;
  // Any text action, even an empty one, marks a step; otherwise phase "forecast" picks the
  // forecast's scout, and everything else is a run's scout.
  if (action())
    r.origin = RunEntry::Origin::step;
  else if (phase() == "forecast")
    r.origin = RunEntry::Origin::forecastScout;
  else
    r.origin = RunEntry::Origin::runScout;
  r.provider = textOr(provider());
  r.stage = textOr(stage());
  r.action = textOr(action());
  r.phase = textOr(phase());
  r.tier = textOr(tier());
  r.model = textOr(model());
  r.effort = textOr(effort());
  r.modelNeed = optInt(modelNeed());
  r.effortNeed = optInt(effortNeed());
  r.message = textOr(e_.textView("message"));
  // A missing or mistyped durationMs reads as 0.
  r.durationMs = json::toWhole(e_.number("durationMs").value_or(0));
  r.usage = usage();
  r.estimatedCredits = estimatedCredits();
  r.costUsd = costUsd();
  r.threadId = optText(threadId());
  r.requestedThreadId = optText(requestedThreadId());
  return r;
}

Json entryJson(const RunStartEntry& e) {
  // mode is always written as "automatic" and value() does not read it back.
  Json j = {{"kind", entry_kind::RUN_START},
            {"task", e.task},
            {"mode", "automatic"},
            {"provider", e.provider},
            {"repo", e.repo},
            {"objectiveMode", e.objectiveMode},
            {"objectiveKind", json::optional(e.objectiveKind)},
            {"workspaceKind", json::optional(e.workspaceKind)},
            {"baseline",
             {{"gitHead", json::optional(e.baseline.gitHead)},
              {"baselineFingerprint", json::optional(e.baseline.baselineFingerprint)},
              {"dirtyFiles", e.baseline.dirtyFiles}}}};
  if (e.status) j["status"] = *e.status;
  return j;
}

RunStartReader::Baseline RunStartReader::baseline() const {
  Baseline b;
  const auto baseline = e_.object("baseline");
  // A missing or mistyped baseline leaves all three members nullopt.
  if (!baseline) return b;
  b.gitHead = optText(baseline->textView("gitHead"));
  b.baselineFingerprint = optText(baseline->textView("baselineFingerprint"));
  b.dirtyFiles = baseline->number("dirtyFiles");
  return b;
}

RunStartEntry RunStartReader::value() const {
  RunStartEntry r;
  r.task = textOr(task());
  r.provider = textOr(provider());
  r.repo = textOr(e_.textView("repo"));
  r.objectiveMode = json::getBool(membersOf(e_, {"objectiveMode"}), "objectiveMode");
  r.objectiveKind = optText(e_.textView("objectiveKind"));
  r.workspaceKind = optText(e_.textView("workspaceKind"));
  Baseline b = baseline();
  r.baseline.gitHead = std::move(b.gitHead);
  r.baseline.baselineFingerprint = std::move(b.baselineFingerprint);
  // A missing dirtyFiles becomes 0 in the record.
  r.baseline.dirtyFiles = json::toWhole(b.dirtyFiles.value_or(0));
  r.status = optText(e_.textView("status"));
  return r;
}

Json entryJson(const RunPausedEntry& e) {
  using Form = RunPausedEntry::Form;
  Json j = {{"kind", entry_kind::RUN_PAUSED}, {"reason", e.reason}, {"stage", e.stage}};
  // A budget pause writes only spent and budget after the stage; every other form writes threadId,
  // usage and handoffPath plus its own extra member.
  if (e.form == Form::budget) {
    j["spent"] = json::number(e.spent);
    j["budget"] = json::number(e.budget);
  } else {
    j["threadId"] = json::optional(e.threadId);
    j["usage"] = e.usage;
    if (e.form == Form::resetHandoff) j["resetAt"] = json::optional(e.resetAt);
    j["handoffPath"] = e.handoffPath;
    if (e.form == Form::failureHandoff) j["failureMessage"] = e.failureMessage;
  }
  j["message"] = e.message;
  return j;
}

RunPausedEntry RunPausedReader::value() const {
  using Form = RunPausedEntry::Form;
  RunPausedEntry r;
  const Json present = membersOf(e_, {"spent", "failureMessage", "resetAt", "usage"});
  // The checks run in this order, so an entry holding both spent and resetAt reads as a budget
  // pause; when none of the three is present the default handoff form stays.
  if (present.contains("spent"))
    r.form = Form::budget;
  else if (present.contains("failureMessage"))
    r.form = Form::failureHandoff;
  else if (present.contains("resetAt"))
    r.form = Form::resetHandoff;
  r.reason = textOr(reason());
  r.stage = textOr(stage());
  r.threadId = optText(e_.textView("threadId"));
  // usage is copied as raw JSON of whatever type it has; when absent the record keeps null.
  if (auto it = present.find("usage"); it != present.end()) r.usage = *it;
  r.resetAt = optText(resetAt());
  r.handoffPath = textOr(handoffPath());
  r.failureMessage = textOr(e_.textView("failureMessage"));
  // Missing spent or budget read as 0, matching the record's defaults.
  r.spent = spent().value_or(0);
  r.budget = budget().value_or(0);
  r.message = textOr(e_.textView("message"));
  return r;
}

Json entryJson(const QualityRetryEntry& e) {
  // retryCause is written as null when unclassified, while missingRegressionTest and failureKind
  // are always written.
  return {{"kind", entry_kind::QUALITY_RETRY},
          {"stage", e.stage},
          {"highestRisk", e.highestRisk},
          {"retryCause", json::optional(e.retryCause)},
          {"message", e.message},
          {"missingRegressionTest", e.missingRegressionTest},
          {"failureKind", e.failureKind}};
}

QualityRetryEntry QualityRetryReader::value() const {
  QualityRetryEntry r;
  r.stage = textOr(e_.textView("stage"));
  r.highestRisk = textOr(e_.textView("highestRisk"));
  r.retryCause = optText(retryCause());
  r.message = textOr(e_.textView("message"));
  // The flag is read from the picked member, so a missing entry leaves it false.
  r.missingRegressionTest = json::getBool(membersOf(e_, {"missingRegressionTest"}), "missingRegressionTest");
  r.failureKind = textOr(e_.textView("failureKind"));
  return r;
}

Json entryJson(const QcSpendEntry& e) {
  // retryCause and estimatedCredits are null when unknown; the other members are always written as
  // text.
  return {{"kind", entry_kind::QC_SPEND},
          {"stage", e.stage},
          {"phase", e.phase},
          {"category", e.category},
          {"retryCause", json::optional(e.retryCause)},
          {"estimatedCredits", json::optional(e.estimatedCredits)},
          {"model", e.model},
          {"effort", e.effort}};
}

QcSpendEntry QcSpendReader::value() const {
  QcSpendEntry r;
  r.stage = textOr(e_.textView("stage"));
  r.phase = textOr(e_.textView("phase"));
  r.category = textOr(category());
  r.retryCause = optText(retryCause());
  r.estimatedCredits = estimatedCredits();
  r.model = textOr(e_.textView("model"));
  r.effort = textOr(e_.textView("effort"));
  return r;
}

}  // namespace vantle::records
