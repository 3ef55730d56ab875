// A realistic project ledger for the ledger benchmarks: runs as the forecast and the engine write
// them (run_start, the forecast's scout turn, forecast_ready, approval, step turns with downgrades,
// verification entries, retries and escalations, stage completions, pauses and resumes, run_complete),
// about 470 bytes per entry on average, like a ledger that months of daily use leave behind.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"

namespace vantle::bench {

// Summary of one generated ledger, filled in while entries are written, so the caller learns the
// size and a completed run without reading the file back.
struct LedgerInfo {
  // Can exceed the requested count, because a run that has started is normally written through to
  // its run_complete entry.
  size_t entries = 0;
  // Sum of the lengths of all written lines, newlines included, so it matches the file size when
  // every write succeeds.
  size_t bytes = 0;
  std::string lastCompleteRunId;  // a completed run, for the completion figures
};

namespace ledger_detail {

// A small deterministic generator, so every run of a benchmark reads the same ledger.
struct Random {
  // Must not be zero: each step only xors shifted copies of the state, so a zero state would make
  // next return zero forever.
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Returns a value in [0, n); n must be positive, since n = 0 divides by zero.
  int upTo(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // next() % 90000 gives 0..89999, so the result runs from 0.5 to 90.499 credits in steps of
  // 0.001.
  double credits() { return static_cast<double>(next() % 90000) / 1000.0 + 0.5; }
  // Builds n lowercase hex digits, one draw of next per digit.
  std::string hex(size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    while (out.size() < n) out.push_back(digits[next() % 16]);
    return out;
  }
  // The literal "-4" and "-a" fix the first digit of the third and fourth groups, giving the
  // 8-4-4-4-12 layout of a random UUID.
  std::string uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); }
};

// Token counts: input 20000..79999, cached input below input (upTo(input) gives at most input -
// 1), output 500..6499, reasoning 0..2999.
inline Json usage(Random& r) {
  int input = 20000 + r.upTo(60000);
  return {{"input_tokens", input},
          {"cached_input_tokens", r.upTo(input)},
          {"output_tokens", 500 + r.upTo(6000)},
          {"reasoning_output_tokens", r.upTo(3000)}};
}

// A usage reading with two windows whose usedPercent is 0..89; the reset times are fixed strings.
inline Json usageSnapshot(Random& r) {
  return {
      {"provider", "codex"},
      {"source", "app-server"},
      {"available", true},
      {"windows",
       Json::array(
           {{{"name", "5h"}, {"usedPercent", r.upTo(90)}, {"resetsAt", "2026-03-01T17:00:00.000Z"}},
            {{"name", "weekly"}, {"usedPercent", r.upTo(90)}, {"resetsAt", "2026-03-05T09:00:00.000Z"}}})}};
}

}  // namespace ledger_detail

// Writes a ledger of about `entries` entries to path (replacing it).
inline LedgerInfo writeRealisticLedger(const std::string& path, size_t entries, uint64_t seed = 42) {
  using namespace ledger_detail;
  // The seed is multiplied and offset before use; the same seed always yields the same ledger,
  // byte for byte.
  Random r{seed * 2654435761u + 1};
  // Models and tiers are paired by index, so a step using models[mi] always records tiers[mi].
  const char* models[] = {"gpt-6-luna", "gpt-6.1-sol", "gpt-6-luna-mini"};
  const char* tiers[] = {"routine", "strong", "cheap"};
  const char* efforts[] = {"low", "medium", "high", "xhigh"};
  const char* tasks[] = {
      "Fix the flaky login test and add a regression test for expired sessions",
      "Add CSV export to the reports page, with paging and a download button",
      "Migrate the settings store from YAML to JSON without losing user overrides",
      "1. Inspect the parser\n2. Fix the \"unicode\" escapes\n3. Verify with the fuzz corpus"};
  // "wb" truncates any existing file; on failure an empty LedgerInfo with zero entries is
  // returned, which the __generate child reports as exit 1.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return {};
  LedgerInfo info;
  // Milliseconds; each call of at() moves it forward.
  int64_t clock = 1767225600000;  // 2026-01-01
  // Each entry advances the clock by 1 to 61 seconds (1000 + 0..59999 ms). 2419200 seconds is 28
  // days, so the month is 1..12 and the day 1..28, which keeps every stamp a valid date.
  auto at = [&] {
    clock += 1000 + r.upTo(60000);
    const int64_t s = clock / 1000;
    char text[40];
    std::snprintf(text, sizeof text, "2026-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(1 + s / 2419200 % 12), static_cast<int>(1 + s / 86400 % 28),
                  static_cast<int>(s / 3600 % 24), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                  static_cast<int>(clock % 1000));
    return std::string(text);
  };
  // The target is checked only between runs (and loosely inside the step loop), so the final count
  // overshoots entries by up to one run.
  while (info.entries < entries) {
    // Every entry of the run carries this runId; the thread id is shared by all of the run's
    // provider turns.
    const std::string runId = r.uuid();
    const std::string thread = r.uuid();
    // The fixed fields at, runId and kind are set first; fields is then merged over them, so a
    // field with one of those names would replace it.
    auto add = [&](const std::string& kind, Json fields) {
      Json e = {{"at", at()}, {"runId", runId}, {"kind", kind}};
      for (auto& [k, v] : fields.items()) e[k] = v;
      const std::string line = json::dumpCompact(e) + "\n";
      std::fwrite(line.data(), 1, line.size(), out);
      info.bytes += line.size();
      ++info.entries;
    };
    // Per-run model offset: mi = (m + i) % 3 rotates the models across steps, e.g. with m = 2,
    // steps 0, 1, 2 use models 2, 0, 1.
    const int m = r.upTo(3);
    add("run_start",
        {{"task", tasks[r.upTo(4)]},
         {"mode", "automatic"},
         {"provider", "codex"},
         {"repo", "/home/dev/projects/webshop"},
         {"objectiveMode", true},
         {"objectiveKind", "software"},
         {"workspaceKind", "existing"},
         {"baseline",
          {{"gitHead", r.hex(40)}, {"baselineFingerprint", r.hex(64)}, {"dirtyFiles", r.upTo(5)}}},
         {"status", "forecasting"}});
    add("run", {{"provider", "codex"},
                {"stage", "scout"},
                {"phase", "forecast"},
                {"tier", "cheap"},
                {"model", "gpt-6-luna-mini"},
                {"effort", "low"},
                {"modelNeed", 20 + r.upTo(60)},
                {"effortNeed", 10 + r.upTo(60)},
                {"message", "Forecast scout, exit 0"},
                {"durationMs", 20000 + r.upTo(90000)},
                {"usage", usage(r)},
                {"estimatedCredits", r.credits()},
                {"threadId", thread}});
    // Expected forecast of 4..724 credits; the low and high bounds are 0.8x and 1.4x of it, while
    // the message text stays fixed.
    const double expected = r.credits() * 8;
    add("forecast_ready",
        {{"expectedCredits", expected},
         {"lowCredits", expected * 0.8},
         {"highCredits", expected * 1.4},
         {"confidence", 68},
         {"confidenceLabel", "MEDIUM"},
         {"calibrationMethod", "calibrated"},
         {"calibrationSamples", 12 + r.upTo(40)},
         {"capacityFit",
          {{"fits", true}, {"remainingPercent", 40 + r.upTo(50)}, {"message", "Fits the 5h window"}}},
         {"usage", usageSnapshot(r)},
         {"message", "Forecast 42.00 credits (33.60-58.80) · medium confidence"}});
    // One run in ten stops here, with no approval and no run_complete; continue starts the next
    // run, and lastCompleteRunId is left as it was.
    if (r.upTo(10) == 0) continue;  // left awaiting approval
    add("run_approved",
        {{"expectedCredits", expected}, {"message", "Forecast approved; execution started."}});
    // 6..14 steps. Step i belongs to product stage i / 3 + 1, so step 13 falls in Stage 5.
    const int steps = 6 + r.upTo(9);
    const bool pauses = r.upTo(8) == 0;
    // The entries + 40 guard cuts long runs short near the target, but run_complete is still
    // written afterwards.
    for (int i = 0; i < steps && info.entries < entries + 40; ++i) {
      // Steps cycle read, edit, verify by i % 3; for example i = 5 is a verify step of Stage 2.
      const std::string action = i % 3 == 2 ? "verify" : i % 3 == 1 ? "edit" : "read";
      const std::string stage = "Stage " + std::to_string(i / 3 + 1) + " · " + action;
      const int mi = (m + i) % 3;
      const std::string effort = efforts[r.upTo(4)];
      // About one step in six records a downgrade before its turns.
      if (r.upTo(6) == 0)
        add("downgrade", {{"stage", stage},
                          {"tier", tiers[mi]},
                          {"model", models[mi]},
                          {"effort", effort},
                          {"message", std::string("gpt-6.1-sol·high → ") + models[mi] + "·" + effort}});
      // A quarter of verify steps take two attempts; only the last attempt is accepted, so a
      // rejected first attempt is always followed by an accepted retry.
      int attempts = action == "verify" && r.upTo(4) == 0 ? 2 : 1;
      for (int a = 1; a <= attempts; ++a) {
        // The same credits go into the run entry and the qc_spend entry of this attempt.
        const double credits = r.credits();
        add("run", {{"provider", "codex"},
                    {"stage", stage},
                    {"action", action},
                    {"phase", action == "verify" ? (a == 1 ? "initial" : "retry") : action},
                    {"tier", tiers[mi]},
                    {"model", models[mi]},
                    {"effort", effort},
                    {"modelNeed", 20 + r.upTo(70)},
                    {"effortNeed", 10 + r.upTo(80)},
                    {"message", "Attempt " + std::to_string(a) + ", exit 0"},
                    {"durationMs", 30000 + r.upTo(300000)},
                    {"usage", usage(r)},
                    {"estimatedCredits", credits},
                    {"costUsd", nullptr},
                    {"threadId", thread},
                    {"requestedThreadId", thread}});
        // Read and edit attempts write only the run entry; verify attempts add a
        // quality_assessment and a qc_spend entry.
        if (action != "verify") continue;
        const bool accepted = a == attempts;
        add("quality_assessment",
            {{"stage", stage},
             {"phase", a == 1 ? "initial" : "retry"},
             {"accepted", accepted},
             {"highestRisk", accepted ? "low" : "medium"},
             {"retryCause", accepted ? Json(nullptr) : Json("missing_evidence")},
             {"message", accepted ? "Verification evidence accepted" : "No executed command proves check c2"},
             {"counterexamples", r.upTo(2)},
             {"repairs", 0},
             {"regressionTests", 1},
             {"repositoryChangedDuringTurn", false},
             {"evidence",
              {{"commands",
                Json::array({"bash -lc 'npm test -- --runInBand'", "bash -lc './scripts/check.sh login'"})},
               {"markers", Json::array({"TRELVO_CHECK:c1:PASS", "TRELVO_CHECK:c2:PASS"})},
               {"missing", Json::array()},
               {"failedCommands", 0}}}});
        add("qc_spend", {{"stage", stage},
                         {"phase", a == 1 ? "initial" : "retry"},
                         {"category", a == 1 ? "adversarialVerification" : "evidenceCollection"},
                         {"retryCause", accepted ? Json(nullptr) : Json("missing_evidence")},
                         {"estimatedCredits", credits},
                         {"model", models[mi]},
                         {"effort", effort}});
        // A rejected attempt adds a quality_retry entry and an effort_escalation to high effort
        // before the retry.
        if (accepted) continue;
        add("quality_retry", {{"stage", stage},
                              {"highestRisk", "medium"},
                              {"retryCause", "missing_evidence"},
                              {"message", "No executed command proves check c2"},
                              {"missingRegressionTest", false},
                              {"failureKind", "none"}});
        add("effort_escalation", {{"stage", stage},
                                  {"tier", tiers[mi]},
                                  {"model", models[mi]},
                                  {"effort", "high"},
                                  {"retryCause", "missing_evidence"},
                                  {"message", "evidence: " + std::string(models[mi]) + "·" + effort + " → " +
                                                  models[mi] + "·high"}});
      }
      // Written once per step, after all of its attempts, with executionStep equal to the
      // zero-based step index.
      add("stage_complete", {{"stage", stage},
                             {"productStage", "Stage " + std::to_string(i / 3 + 1)},
                             {"executionStep", i},
                             {"model", models[mi]},
                             {"effort", effort},
                             {"message",
                              "Updated the session check in auth/session.ts, added a regression test "
                              "for expired tokens and ran the suite: 214 passed."}});
      // One run in eight pauses and resumes exactly once, after step steps / 2 (step 4 when steps
      // is 9), unless the entry guard ended the loop earlier.
      if (pauses && i == steps / 2) {
        add("run_paused", {{"reason", "handoff_reserve"},
                           {"stage", stage},
                           {"threadId", thread},
                           {"usage", usageSnapshot(r)},
                           {"resetAt", "2026-03-01T17:00:00.000Z"},
                           {"handoffPath", "/home/dev/projects/webshop/.trelvo/HANDOFF.md"},
                           {"message",
                            "Handoff reserve reached before the next provider turn; local continuation "
                            "handoff written."}});
        // nextIndex points at the step after the pause, matching where the loop continues.
        add("run_resumed", {{"fromStatus", "paused"},
                            {"nextIndex", i + 1},
                            {"message", "Paused job resumed with preserved provider thread."}});
      }
    }
    // A total of 4.5..814.5 credits; the savings, baseline and per-action figures are derived from
    // it or fixed.
    const double total = r.credits() * 9;
    add("run_complete",
        {{"task", tasks[0]},
         {"mode", "automatic"},
         {"provider", "codex"},
         {"threadId", thread},
         {"objectiveMode", true},
         {"objectiveKind", "software"},
         {"workspaceKind", "existing"},
         {"stagesCompleted", steps / 3},
         {"executionStepsCompleted", steps},
         {"quality",
          {{"repairCycles", 0},
           {"retries", 1},
           {"retryCauses", {{"missing_evidence", 1}}},
           {"residualRisk", "low"},
           {"qcSpend",
            {{"evidenceCollection", 3.25},
             {"adversarialVerification", 7.5},
             {"counterexampleRepair", 0},
             {"reverification", 0}}}}},
         {"finalDeliverable", "Expired sessions now redirect to the login page; regression test added."},
         {"artifacts", Json::array({"auth/session.ts", "tests/session.test.ts"})},
         {"estimatedCredits", total},
         {"solBaselineCredits", total * 2.4},
         {"estimatedSavingsPercent", 58.3},
         {"providerCostUsd", nullptr},
         {"baselineModel", "gpt-6.1-sol"},
         {"creditByAction",
          {{"scout", 1.5}, {"read", total / 4}, {"edit", total / 2}, {"verify", total / 4 - 1.5}}},
         {"creditByQcCategory",
          {{"evidenceCollection", 3.25},
           {"adversarialVerification", 7.5},
           {"counterexampleRepair", 0},
           {"reverification", 0}}}});
    // Only runs that reach run_complete update this, so it holds the last completed run and stays
    // empty only when no run was written.
    info.lastCompleteRunId = runId;
  }
  // The file is closed before returning, so its contents are on disk when a child process of the
  // benchmark reads it.
  std::fclose(out);
  return info;
}

}  // namespace vantle::bench
