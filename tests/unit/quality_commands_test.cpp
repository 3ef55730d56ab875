/*
 * Pins down how command evidence is judged from raw shell command strings: whitespace
 * normalisation, matching a claimed command against an executed one, finding a check marker in
 * recorded markers or output, and three classifiers for marker-only, test-like and diagnostic
 * commands. Each test but the first is table-driven and streams the input when an expectation
 * fails, so the failing row is named. The rows fix case-sensitive comparison, empty input never
 * matching, and a `bash -c` wrapper staying opaque where `bash -lc` is seen through.
 */
#include <gtest/gtest.h>

#include "quality/command_evidence.h"

namespace vantle::quality {
namespace {

TEST(QualityCommands, NormalizeCollapsesWhiteSpace) {
  // Leading, trailing and inner runs of spaces, tabs and newlines all become single spaces or
  // vanish, while `--` and `=false` stay untouched.
  EXPECT_EQ(normalizeCommand("  npm\t  test \n -- --watch=false  "), "npm test -- --watch=false");
  // Whitespace-only input normalises to empty, which the matching rows below never accept as a
  // match.
  EXPECT_EQ(normalizeCommand(" \t\n"), "");
}

// One row of the matching table: what was claimed, what actually ran, and the expected verdict.
struct MatchCase {
  const char* claimed;
  const char* executed;
  bool matches;
};

// The rows show a `bash -lc '...'` wrapper on the executed side being seen through, a claimed
// command with extra arguments still matching its shorter executed form, and whitespace
// differences ignored; an empty or blank side fails even when both sides are empty.
TEST(QualityCommands, CommandMatching) {
  const MatchCase cases[] = {
      {"npm test", "bash -lc 'npm test'", true},
      {"npm test -- --watch=false", "npm test", true},
      {"npm   test", "npm test", true},
      {"npm test", "npm  test\n", true},
      {"NPM TEST", "npm test", false},  // case matters
      {"", "npm test", false},
      {"npm test", "   ", false},
      {"", "", false},
      {"pytest -q", "go test ./...", false},
  };
  for (const auto& c : cases) {
    // Streaming both commands names the failing row, since a loop failure otherwise reports only
    // this line.
    EXPECT_EQ(commandsMatch(c.claimed, c.executed), c.matches) << c.claimed << " vs " << c.executed;
  }
}

TEST(QualityCommands, MarkerPresence) {
  const std::vector<std::string> markers{"TRELVO_CHECK:c1:PASS"};
  // A marker held only in the recorded list passes with empty output; the next row finds one only
  // inside multi-line output.
  EXPECT_TRUE(bearsMarker(markers, "", "TRELVO_CHECK:c1:PASS"));
  EXPECT_TRUE(bearsMarker({}, "ok\nTRELVO_CHECK:c2:FAIL_REPRODUCED\n", "TRELVO_CHECK:c2:FAIL_REPRODUCED"));
  // An empty marker never counts, even though the output holds a full marker and an empty string
  // is part of any text.
  EXPECT_FALSE(bearsMarker(markers, "TRELVO_CHECK:c1:PASS", ""));
  // Lookup is case-sensitive, and the last row shows that a list holding only check c1 does not
  // vouch for c3.
  EXPECT_FALSE(bearsMarker(markers, "trelvo_check:c3:pass", "TRELVO_CHECK:c3:PASS"));
  EXPECT_FALSE(bearsMarker(markers, "", "TRELVO_CHECK:c3:PASS"));
}

struct FlagCase {
  const char* command;
  bool expected;
};

// Marker-only means echoing or printing the marker is the only real work: a `-lc` shell wrapper, a
// following echo, or a redirection still count, while a pipe, real work before or after, a
// trailing separator, or a lookalike word such as `echoes` do not.
TEST(QualityCommands, MarkerOnlyCommands) {
  const FlagCase cases[] = {
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS'", true},
      {"echo TRELVO_CHECK:c1:PASS", true},
      {"/bin/zsh -lc \"printf 'TRELVO_CHECK:c1:PASS\\n'\"", true},
      {"sh -lc 'echo TRELVO_CHECK:c1:PASS; echo done'", true},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS > proof.txt'", true},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS && echo done'", true},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS 2>&1'", true},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS >&2'", true},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS | tee proof.txt'", false},
      {"bash -lc 'node check.js && echo TRELVO_CHECK:c1:PASS'", false},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS; node check.js'", false},
      {"bash -lc 'echo TRELVO_CHECK:c1:PASS;'", false},  // the end counts as something else
      {"bash -c 'echo TRELVO_CHECK:c1:PASS'", false},    // other switches are not unwrapped
      {"bash -lc 'echo done'", false},                   // no marker at all
      {"bash -lc 'echoes TRELVO_CHECK:c1:PASS'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMarkerOnlyCommand(c.command), c.expected) << c.command;
}

// Script names must be `test` or begin with `test:` or `test-`, so `testing` fails; `PYTEST` shows
// runners are recognised in any case, and a trailing `echo test` does not rescue a packaging
// command.
TEST(QualityCommands, TestLikeCommands) {
  const FlagCase cases[] = {
      {"npm test", true},
      {"bash -lc 'npm test'", true},
      {"npm run test:unit", true},
      {"yarn test-ci", true},
      {"pnpm   run   test", true},
      {"npm run testing", false},
      {"node --test", true},
      {"PYTEST -q tests/", true},
      {"python3.11 -m unittest discover", true},
      {"python -m pytest", true},
      {"tox -e py311", true},
      {"make check", true},
      {"make build", false},
      {"go test ./...", true},
      {"cargo test --all", true},
      {"dotnet test", true},
      {"npx vitest run", true},
      {"mvn -q test", true},
      {"mvn -q package; echo test", false},
      {"./gradlew clean test", true},
      {"npm run build", false},
      {"echo hello", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTestLikeCommand(c.command), c.expected) << c.command;
}

// Timing and benchmarking wrappers and build, lint, typecheck and analyse scripts count;
// `builder`, a `.ts` profile script, reading a file with cat, a plain sleep and a test command do
// not.
TEST(QualityCommands, DiagnosticEvidenceCommands) {
  const FlagCase cases[] = {
      {"time node bench.js", true},
      {"npm run build", true},
      {"pnpm lint", true},
      {"yarn typecheck", true},
      {"npm run analyse:bundle", true},
      {"npm run builder", false},
      {"node scripts/profile-startup.mjs", true},
      {"node scripts/profile.ts", false},
      {"node app.js; cat perf.js", false},
      {"hyperfine 'node a.js'", true},
      {"sleep --timeout 3", false},
      {"npm test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiagnosticEvidenceCommand(c.command), c.expected) << c.command;
}

}  // namespace
}  // namespace vantle::quality
