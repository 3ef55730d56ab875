// Turns for the scriptable fake Codex CLI (tests/fixtures/fake-codex), shared by the command-line
// fixtures: scout and stage replies with every member, scout stages with chosen scores, and the
// printed-line helpers the tests read output with.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace vantle::testing {

struct ScriptedTurns {
  // A scout stage with explicit scores (the defaults route an edit to the cheap tier at low effort).
  static Json stage(const std::string& name, const std::string& action, int reasoning = 10,
                    int mechanical = 80) {
    return {{"name", name},
            {"goal", "Do " + name},
            {"action", action},
            {"complexity", 20},
            {"reasoning", reasoning},
            {"risk", 5},
            {"ambiguity", 5},
            {"scope", 5},
            {"mechanical", mechanical},
            {"verificationDifficulty", 5}};
  }
  // The scout's reply with the given stages.
  static Json scoutReply(const Json& stages, const std::string& summary) {
    return {{"summary", summary}, {"complexity", 20},
            {"risk", 10},         {"ambiguity", 10},
            {"scope", 10},        {"requiresDeepReasoning", false},
            {"stages", stages},   {"successCriteria", Json::array({"works"})}};
  }
  // A scout turn: a new thread and the plan; `tokens` is the thread's running total, if any.
  static Json scoutTurn(const std::string& thread, const Json& stages, const Json& tokens = nullptr,
                        const std::string& summary = "Two careful steps") {
    Json turn = {
        {"expectResume", nullptr}, {"threadId", thread}, {"lastMessage", scoutReply(stages, summary)}};
    if (!tokens.is_null()) turn["usage"] = tokens;
    return turn;
  }
  // A stage reply with every member; `extra` replaces members.
  static Json reply(const std::string& status, const std::string& summary,
                    const Json& extra = Json::object()) {
    Json r = {{"status", status},
              {"summary", summary},
              {"changedFiles", Json::array()},
              {"tests", Json::array()},
              {"failureKind", "none"},
              {"failureReason", ""},
              {"nextComplexity", 30},
              {"adversarialChecks", Json::array()},
              {"counterexamplesFound", Json::array()},
              {"repairsApplied", Json::array()},
              {"regressionTestsAdded", Json::array()},
              {"residualRisks", Json::array()},
              {"deliverable", ""},
              {"artifacts", Json::array()}};
    for (const auto& item : extra.items()) r[item.key()] = item.value();
    return r;
  }
  // A stage turn continuing `thread`; `extra` adds or replaces members of the turn.
  static Json stageTurn(const std::string& thread, const Json& lastMessage,
                        const Json& extra = Json::object()) {
    Json turn = {{"expectResume", thread}, {"lastMessage", lastMessage}};
    for (const auto& item : extra.items()) turn[item.key()] = item.value();
    return turn;
  }
  // Token counters as Codex reports them.
  static Json usage(int input, int cached, int output) {
    return {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}};
  }

  // The printed lines (without the empty item after the final newline).
  static std::vector<std::string> lines(const std::string& out) {
    auto all = text::splitLines(out);
    if (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }
  static bool hasLine(const std::string& out, const std::string& line) {
    for (const auto& l : lines(out))
      if (l == line) return true;
    return false;
  }
};

}  // namespace vantle::testing
