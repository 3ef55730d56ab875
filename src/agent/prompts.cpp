#include "agent/prompts.h"

#include "base/patterns.h"
#include "base/text.h"

namespace vantle::agent {

namespace {

constexpr const char* RETURN_LINE = "Return ONLY JSON matching the supplied schema.";

void section(std::string& out, std::string_view heading, std::string_view body) {
  out += "\n\n";
  out += heading;
  out += ":\n";
  out += body;
}

std::string bullets(std::initializer_list<std::string_view> rules) {
  std::string out;
  for (auto rule : rules) {
    if (!out.empty()) out += "\n";
    out += "- ";
    out += rule;
  }
  return out;
}

// A step's value printed as the step holds it (a number as JavaScript prints it).
std::string valueText(const Json& stage, const char* key) {
  if (!stage.is_object()) return "";
  auto it = stage.find(key);
  if (it == stage.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return text::jsNumber(it->get<double>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return json::dumpCompact(*it);
}

std::string stringField(const Json& stage, const char* key) {
  return json::getString(stage, key);
}

bool matches(std::string_view text, const char* pattern) {
  static const auto concurrency = patterns::ci(CONCURRENCY_PATTERN);
  static const auto security = patterns::ci(SECURITY_PATTERN);
  const re2::RE2& re = std::string_view(pattern) == CONCURRENCY_PATTERN ? *concurrency : *security;
  return patterns::search(text, re);
}

std::string editRule(const std::string& action, bool objectiveMode) {
  if (action == "read") {
    if (objectiveMode)
      return "Do not modify workspace files unless the objective itself requires a small evidence artifact; "
             "prefer "
             "reasoning and investigation.";
    return "Do not modify repository files in this stage.";
  }
  if (action == "verify")
    return "Prefer verification and independent checking; make only a tiny corrective edit, and only when it "
           "is "
           "essential to complete verification.";
  if (objectiveMode)
    return "Implement or create what this stage requires, preserving existing behaviour and constraints "
           "outside the "
           "requested scope.";
  return "Implement this stage directly, preserving existing behaviour outside the requested scope.";
}

std::string previousReason(const std::string& reason, std::string_view fallback) {
  return "Previous reason: " + (reason.empty() ? std::string(fallback) : reason);
}

std::string qualityControl(const std::string& phase, const std::string& reason) {
  std::string out;
  if (phase == "diagnostic") {
    section(
        out, "QUALITY CONTROL — DIAGNOSTIC PHASE",
        "Establish enough trustworthy evidence for the next implementation decision, then stop. Low residual "
        "risk is acceptable when it does not block the planned implementation.");
  } else if (phase == "reverify") {
    section(out, "QUALITY CONTROL — REVERIFY PHASE",
            "A previous verification pass found and repaired a counterexample. Re-run the relevant "
            "regression and "
            "adversarial checks against the repaired result. Do not complete unless the repair survives, "
            "regression "
            "coverage exists where applicable and no medium or high residual risk remains. Report "
            "counterexamplesFound, repairsApplied and regressionTestsAdded for this turn only.\n" +
                previousReason(reason, "repair applied during verification"));
  } else if (phase == "evidence_retry") {
    section(
        out, "QUALITY CONTROL — EVIDENCE RETRY",
        "Do not re-analyse or redesign unless an executed check reproduces a semantic defect. At the current "
        "model and reasoning effort, correct missing or mismatched evidence and report only checks actually "
        "performed. Keep counterexamplesFound empty unless a check really reproduces a defect.\n" +
            previousReason(reason, "verification evidence missing"));
  } else if (phase == "retry") {
    section(
        out, "QUALITY CONTROL — RETRY PHASE",
        "The previous verification evidence was insufficient or left an unresolved risk. Address the stated "
        "quality reason directly with stronger targeted checks. Complete only when no medium or high "
        "residual "
        "risk remains.\n" +
            previousReason(reason, "verification evidence insufficient"));
  }
  return out;
}

}  // namespace

std::string scoutPrompt(const std::string& task, const Json& repo, const ScoutPromptOptions& options) {
  std::string out =
      "You are the planning stage for Vantle, an intelligence control layer for agentic technical and "
      "knowledge "
      "work. Do NOT edit files. Inspect the workspace only enough to make an execution plan. Separate deep "
      "reasoning "
      "from mechanical work and verification, so that cheaper intelligence can be used where it is safe. "
      "Rate every "
      "stage independently from 0-100 for complexity, reasoning, risk, ambiguity, scope, mechanical workload "
      "and "
      "verificationDifficulty; judge each stage from its own objective, not from unrelated complexity of the "
      "wider "
      "programme. Do not under-rate a stage because the visible edit sounds small: raise scope, risk and "
      "verificationDifficulty when the stage crosses API or payload compatibility, caching, prompt "
      "contracts, source "
      "grounding, safety validation, provider fallback, concurrency, multi-worker state, persistence, "
      "migrations or "
      "deployment boundaries. High mechanical work should not imply a stronger model. Use action=read for "
      "investigation, planning and reasoning, action=edit for implementation or artifact creation, and "
      "action=verify "
      "for tests, review and independent checking.";

  if (options.objectiveMode)
    section(
        out, "OBJECTIVE MODE",
        bullets(
            {"The goal may be software creation, repository work, deployment, analysis, mathematics, "
             "research "
             "or another knowledge-work objective; do not assume that files must be edited.",
             "Choose the smallest useful stages.",
             "Use action=edit for creating or modifying code or artifacts, action=read for investigation, "
             "reasoning and research, and action=verify for independent validation.",
             "Plan external actions (for example GitHub or deployment) only through tools and authentication "
             "that are actually available, and never claim that an external action succeeded without "
             "evidence.",
             "When a required capability is missing, plan a bounded stage that reports the real blocker "
             "instead of inventing success."}));

  if (!options.explicitStages.empty()) {
    out += "\n\nThe user defined " + std::to_string(options.explicitStages.size()) +
           " numbered product stages whose boundaries are immutable. Do not merge, truncate, renumber or "
           "replace "
           "them: the plan must contain exactly one stage for each supplied heading, in the same order.";
    std::string headings;
    for (const auto& heading : options.explicitStages) {
      if (!headings.empty()) headings += "\n";
      headings += "- " + heading;
    }
    section(out, "IMMUTABLE STAGE HEADINGS", headings);
  }

  out += "\n\n";
  out += RETURN_LINE;
  section(out, "OBJECTIVE", task);
  section(out, "WORKSPACE SIGNALS", json::dumpPretty(repo));
  return out;
}

std::string verificationProtocol(const Json& stage, const StagePromptContext& context) {
  if (stringField(stage, "action") != "verify") return "";
  std::string out;
  if (context.phase == "diagnostic") {
    section(
        out, "DIAGNOSTIC VERIFICATION PROTOCOL",
        bullets(
            {"This is an intermediate diagnostic or baseline step: capture the objective evidence needed for "
             "the next decision without turning it into a second full verification pass.",
             "Run the concrete baseline, profile, test or check command this stage needs when a command-line "
             "check fits, and report the exact command in tests; trouble invoking it is evidence-collection "
             "trouble, not a reproduced product defect."}));
    return out;
  }
  const std::string trigger = stringField(stage, "sourceText") + " " + stringField(stage, "goal");
  std::string body = bullets(
      {"Verification must be adversarial, not confirmatory: re-read the current objective or stage and the "
       "prior "
       "findings in this thread, and try to falsify the result with at least one plausible targeted "
       "counterexample or "
       "independent check.",
       "For software or workspace changes, report the exact successful test commands in tests. Each "
       "adversarialChecks item must correspond to a real executed command that prints its own marker "
       "TRELVO_CHECK:<id>:PASS or TRELVO_CHECK:<id>:FAIL_REPRODUCED only after the real assertion or "
       "reproduction; "
       "marker-only echo or printf commands are forbidden.",
       "For pure reasoning or analysis where running commands is not inherently relevant, use an independent "
       "derivation, calculation or consistency check and describe it plainly; never fabricate command "
       "evidence.",
       "When a plausible counterexample remains untested or fails, return status=failed with "
       "failureKind=tests so "
       "that Vantle can buy more reasoning instead of accepting weak verification."});
  if (matches(trigger, CONCURRENCY_PATTERN))
    body +=
        "\n" +
        bullets({"Concurrency/state protocol: include an adversarial check with "
                 "coverage=same-key-no-version-change. Start an older asynchronous operation A, start a "
                 "newer operation B on the same key without changing the backing store's version, let B "
                 "publish first, then complete A and assert that A cannot replace B. A store-version guard "
                 "alone is no proof against competing asynchronous publications."});
  if (matches(trigger, SECURITY_PATTERN))
    body +=
        "\n" +
        bullets({"Security protocol: exercise at least one negative or unauthorized path and one boundary "
                 "case."});
  section(out, "ADVERSARIAL VERIFICATION PROTOCOL", body);
  return out;
}

std::string stagePrompt(const std::string& task, const Json& stage, int index, int total,
                        const StagePromptContext& context) {
  const std::string action = stringField(stage, "action");
  std::string position;
  if (auto number = json::optNumber(stage, "productStageNumber"))
    position = "product Stage " + text::jsNumber(*number);
  else
    position = "execution stage " + std::to_string(index + 1) + "/" + std::to_string(total);

  std::string out = "Vantle is executing " + position +
                    ". Perform ONLY this stage; do not expand scope or jump ahead. " +
                    editRule(action, context.objectiveMode);

  if (!context.sharedContext.empty()) section(out, "GLOBAL PRODUCT CONTRACT", context.sharedContext);
  const std::string sourceText = stringField(stage, "sourceText");
  if (!sourceText.empty())
    section(out, "CURRENT PRODUCT-STAGE SPECIFICATION", sourceText);
  else
    section(out, "ORIGINAL OBJECTIVE", task);

  std::string step =
      "Name: " + valueText(stage, "name") + "\nGoal: " + valueText(stage, "goal") +
      "\nAction: " + valueText(stage, "action") + "\nOverall complexity: " + valueText(stage, "complexity") +
      "/100\nReasoning depth: " + valueText(stage, "reasoning") + "/100\nRisk: " + valueText(stage, "risk") +
      "/100\nAmbiguity: " + valueText(stage, "ambiguity") + "/100\nScope: " + valueText(stage, "scope") +
      "/100\nMechanical workload: " + valueText(stage, "mechanical") +
      "/100\nVerification difficulty: " + valueText(stage, "verificationDifficulty") + "/100";
  section(out, "CURRENT EXECUTION STEP", step);

  if (action == "verify") {
    out += verificationProtocol(stage, context);
    out += qualityControl(context.phase, context.reason);
  }

  if (context.objectiveMode) {
    section(
        out, "EXTERNAL ACTION RULE",
        "Authenticated local tools that are already available may be used when the objective calls for them. "
        "Never expose secrets, never invent credentials, and never claim GitHub, deployment or publication "
        "success without observed evidence. Report a blocker (missing authentication, permission or tooling) "
        "accurately.");
    if (index == total - 1)
      section(
          out, "FINAL DELIVERY",
          "This is the last execution step. Put the complete user-facing outcome into deliverable when there "
          "is a "
          "meaningful answer, conclusion, artifact summary, deployment result or set of next actions. For "
          "open-ended scientific or research objectives, keep established evidence, hypotheses, uncertainty "
          "and "
          "work that still needs empirical validation apart. Never imply that a discovery, cure, deployment "
          "or "
          "external action happened unless it was demonstrated.");
  }

  out +=
      "\n\nRun appropriate checks for this stage when practical and classify failures accurately. Return "
      "counterexamplesFound, repairsApplied, regressionTestsAdded, adversarialChecks and residualRisks even "
      "when "
      "they are empty. A reproduced counterexample may not be completed until it is repaired, covered by a "
      "durable "
      "regression test where applicable and cleanly reverified. Medium and high residual risks block "
      "completion. ";
  out += RETURN_LINE;
  return out;
}

}  // namespace vantle::agent
