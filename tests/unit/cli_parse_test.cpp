// Argument parsing, option values and the configuration overrides of the command line.
#include <gtest/gtest.h>

#include <cmath>

#include "base/error.h"
#include "base/files.h"
#include "cli/cli.h"

namespace vantle::cli {
namespace {

// Absolute form of the current directory. It is the default cwd, and a relative --cwd is resolved
// against it.
std::string here() {
  return files::absolutePath(".");
}

// With no arguments the command is help. limit is 10, port 4783, budgetWarnPercent 75 and open is
// true. Every optional value stays unset.
TEST(CliParse, DefaultsWithNoArguments) {
  ParsedCommand p = parse({});
  EXPECT_EQ(p.command, "help");
  EXPECT_EQ(p.cwd, here());
  EXPECT_FALSE(p.cwdExplicit);
  EXPECT_FALSE(p.mode);
  EXPECT_FALSE(p.provider);
  EXPECT_FALSE(p.dryRun);
  EXPECT_FALSE(p.skipGitRepoCheck);
  EXPECT_FALSE(p.probe);
  EXPECT_EQ(p.limit, 10);
  EXPECT_FALSE(p.refresh);
  EXPECT_EQ(p.port, 4783);
  EXPECT_TRUE(p.open);
  EXPECT_FALSE(p.catalogUrl);
  EXPECT_FALSE(p.budgetCredits);
  EXPECT_EQ(p.budgetWarnPercent, 75);
  EXPECT_FALSE(p.runId);
  EXPECT_EQ(p.task, "");
}

// An empty first argument is treated as no command. The words after it still join into the task.
TEST(CliParse, EmptyFirstArgumentCountsAsAbsent) {
  EXPECT_EQ(parse({""}).command, "help");
  EXPECT_EQ(parse({"", "fix", "it"}).task, "fix it");
}

// The task is built from every argument not taken by a known option, joined by single spaces. The
// whole result is then trimmed, so "  padded  " and "words " give "padded   words", with the inner
// spaces kept. Known flags and value options are removed wherever they stand. Unknown options such
// as --foo stay in the task. After a "--", every remaining argument goes to the task as it is, a
// later "--" included.
TEST(CliParse, TaskCollectsFreeWordsAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::string task;
  };
  const Case cases[] = {
      {{"forecast", "--foo", "Fix", "the", "login", "page"}, "forecast", "--foo Fix the login page"},
      {{"go", "Fix", "--dry-run", "bug"}, "go", "Fix bug"},
      {{"run", "  padded  ", "words "}, "run", "padded   words"},
      {{"plan", "--provider", "claude", "a", "--limit", "3", "b"}, "plan", "a b"},
      {{"--help"}, "--help", ""},
      {{"mystery", "-x", "--no-such"}, "mystery", "-x --no-such"},
      {{"run", "--cwd", "/", "--", "--dry-run"}, "run", "--dry-run"},
      {{"run", "a", "--", "--cwd", "--", "b"}, "run", "a --cwd -- b"},
      {{"forecast", "--wait", "--max-windows", "2"}, "forecast", "--wait --max-windows 2"},  // resume's own
  };
  for (const auto& c : cases) {
    ParsedCommand p = parse(c.args);
    EXPECT_EQ(p.command, c.command) << c.args[0];
    EXPECT_EQ(p.task, c.task) << c.args[0];
  }
}

// Without --wait, a resume does not wait and maxWindows is 3. --max-windows with nothing after it
// throws.
TEST(CliParse, ResumeWaitsOnlyWhenAsked) {
  ParsedCommand plain = parse({"resume", "--cwd", "/p"});
  EXPECT_FALSE(plain.wait);
  EXPECT_EQ(plain.maxWindows, 3);
  ParsedCommand waiting = parse({"resume", "--max-windows", "7", "--wait", "--cwd", "/p"});
  EXPECT_TRUE(waiting.wait);
  EXPECT_EQ(waiting.maxWindows, 7);
  EXPECT_EQ(waiting.task, "");
  EXPECT_THROW(parse({"resume", "--max-windows"}), Error);
}

// Every value option and flag together. sub/dir is resolved under here(). Port 0 is taken as
// given, and --no-open clears the open flag.
TEST(CliParse, ValueOptionsAndFlags) {
  ParsedCommand p = parse({"resume",
                           "--cwd",
                           "sub/dir",
                           "--mode",
                           "quality",
                           "--provider",
                           "claude",
                           "--budget",
                           "40.5",
                           "--budget-warn",
                           "60",
                           "--run-id",
                           "abc",
                           "--limit",
                           "3",
                           "--port",
                           "0",
                           "--catalog-url",
                           "http://127.0.0.1:9/c.json",
                           "--dry-run",
                           "--skip-git-check",
                           "--probe-models",
                           "--refresh",
                           "--no-open"});
  EXPECT_EQ(p.command, "resume");
  EXPECT_EQ(p.cwd, here() + "/sub/dir");
  EXPECT_TRUE(p.cwdExplicit);
  EXPECT_EQ(p.mode, "quality");
  EXPECT_EQ(p.provider, "claude");
  EXPECT_EQ(p.budgetCredits, 40.5);
  EXPECT_EQ(p.budgetWarnPercent, 60);
  EXPECT_EQ(p.runId, "abc");
  EXPECT_EQ(p.limit, 3);
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.catalogUrl, "http://127.0.0.1:9/c.json");
  EXPECT_TRUE(p.dryRun);
  EXPECT_TRUE(p.skipGitRepoCheck);
  EXPECT_TRUE(p.probe);
  EXPECT_TRUE(p.refresh);
  EXPECT_FALSE(p.open);
  EXPECT_EQ(p.task, "");
}

// When an option repeats, its last value wins. An absolute cwd is normalised: ".." is resolved and
// a trailing slash dropped, so "/tmp/a/../b/" becomes /tmp/b.
TEST(CliParse, AbsoluteCwdIsNormalisedAndLaterOptionsWin) {
  ParsedCommand p =
      parse({"history", "--cwd", "/tmp/a/../b/", "--limit", "2", "--limit", "5", "--cwd", "/srv/x"});
  EXPECT_EQ(p.cwd, "/srv/x");
  EXPECT_EQ(p.limit, 5);
  EXPECT_EQ(parse({"history", "--cwd", "/tmp/a/../b/"}).cwd, "/tmp/b");
}

// A number that does not read becomes NaN instead of raising an error. A partly numeric "80x" and
// a lone "-" count as unreadable. --budget is still marked as present, holding NaN.
TEST(CliParse, NumbersThatDoNotReadStayNotANumber) {
  ParsedCommand p =
      parse({"history", "--limit", "ten", "--budget", "lots", "--port", "80x", "--budget-warn", "-"});
  EXPECT_TRUE(std::isnan(p.limit));
  ASSERT_TRUE(p.budgetCredits);
  EXPECT_TRUE(std::isnan(*p.budgetCredits));
  EXPECT_TRUE(std::isnan(p.port));
  EXPECT_TRUE(std::isnan(p.budgetWarnPercent));
  // Negative numbers are values, not options.
  EXPECT_EQ(parse({"history", "--limit", "-3"}).limit, -3);
  // Exponent notation is read as a number, so "1e1" gives a limit of 10.
  EXPECT_EQ(parse({"history", "--limit", "1e1"}).limit, 10);
}

// An argument starting with "--", or an empty one, is not taken as an option's value. The error
// text is exactly "<option> requires a value", and a dot is an acceptable cwd value.
TEST(CliParse, MissingValuesFailNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"approve", "--cwd", ".", "--run-id"}, "--run-id requires a value"},
      {{"approve", "--cwd", "--run-id", "x"}, "--cwd requires a value"},
      {{"approve", "--cwd", "--provider", "codex"}, "--cwd requires a value"},
      {{"forecast", "--provider", ""}, "--provider requires a value"},
      {{"forecast", "--mode"}, "--mode requires a value"},
      {{"forecast", "--budget", "--dry-run"}, "--budget requires a value"},
      {{"forecast", "--budget-warn"}, "--budget-warn requires a value"},
      {{"history", "--limit", "--cwd", "/tmp"}, "--limit requires a value"},
      {{"ui", "--port"}, "--port requires a value"},
      {{"usage", "--catalog-url", "--x"}, "--catalog-url requires a value"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      // This line is reached only when parse returned without throwing.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A single leading dash is accepted, so "-v" passes, and a "--" inside a value such as "a--b" is
// allowed. An absent value, an empty string and a bare "--" all throw.
TEST(CliParse, NeedValue) {
  EXPECT_EQ(needValue("--x", std::string("v")), "v");
  EXPECT_EQ(needValue("--x", std::string("-v")), "-v");
  EXPECT_EQ(needValue("--x", std::string("a--b")), "a--b");
  EXPECT_THROW(needValue("--x", std::nullopt), Error);
  EXPECT_THROW(needValue("--x", std::string("")), Error);
  EXPECT_THROW(needValue("--x", std::string("--")), Error);
}

// Any change to the wording, spacing or version line of helpText must be copied into this expected
// text.
TEST(CliHelp, ExactText) {
  const std::string expected =
      "Vantle 0.8.0\n"
      "\n"
      "Usage:\n"
      "  vantle-ai forecast [--cwd <path>] [--provider codex|claude] <objective>\n"
      "  vantle-ai approve --cwd <path> --run-id <id>\n"
      "  vantle-ai resume --cwd <path> [--run-id <id>]\n"
      "  vantle-ai handoff --cwd <path> [--run-id <id>]\n"
      "  vantle-ai usage [--provider codex|claude]\n"
      "  vantle-ai go [--cwd <path>] [--provider codex|claude] <objective>\n"
      "  vantle-ai ui [--cwd <path>] [--port 4783] [--no-open]\n"
      "  vantle-ai prepare [--cwd <path>]\n"
      "  vantle-ai history [--cwd <path>] [--limit 10]\n"
      "  vantle-ai models [--refresh]\n"
      "  vantle-ai doctor [--provider codex|claude] [--probe-models]\n"
      "  vantle-ai setup [--provider codex|claude]\n"
      "\n"
      "Forecast & approval:\n"
      "  Vantle analyses the whole job first, chooses the intelligence required for each part,\n"
      "  estimates the total credit-equivalent spend, reads the provider's live remaining usage\n"
      "  when available, and waits for your approval before execution. No choice between\n"
      "  Economy, Balanced and Quality is required.\n"
      "\n"
      "Compatibility:\n"
      "  vantle-ai run/plan and --mode/--budget remain accepted for older scripts but are no longer\n"
      "  part of the primary workflow. The legacy trelvo command remains available.\n"
      "\n";
  EXPECT_EQ(helpText(), expected);
}

// jobOverrides always sets mode to balanced, whatever --mode says. Provider and catalog URL stay
// unset when they were not given. The budget and the default warn percent of 75 are carried over,
// and persistCalibration is always true. The extra overrides are applied last, so its
// skipGitRepoCheck of false beats --skip-git-check.
TEST(CliConfig, JobOverridesAlwaysBalancedAndExtrasLast) {
  ParsedCommand p =
      parse({"approve", "--mode", "quality", "--skip-git-check", "--budget", "12", "--dry-run"});
  config::ConfigOverrides extra;
  extra.objectiveMode = true;
  extra.skipGitRepoCheck = false;
  extra.objectiveKind = "software";
  config::ConfigOverrides o = jobOverrides(p, extra);
  EXPECT_EQ(o.mode, "balanced");
  EXPECT_FALSE(o.provider);
  EXPECT_FALSE(o.catalogUrl);
  EXPECT_EQ(o.dryRun, true);
  EXPECT_EQ(o.skipGitRepoCheck, false);  // the extra wins over --skip-git-check
  EXPECT_EQ(o.budgetCredits, 12);
  EXPECT_EQ(o.budgetWarnPercent, 75);
  EXPECT_EQ(o.persistCalibration, true);
  EXPECT_EQ(o.objectiveMode, true);
  EXPECT_EQ(o.objectiveKind, "software");
}

TEST(CliConfig, ProviderAndCatalogUrlOnlyWhenGiven) {
  // Given values are copied through unchanged.
  ParsedCommand p = parse({"usage", "--provider", "claude", "--catalog-url", "http://127.0.0.1:1/c"});
  config::ConfigOverrides o = jobOverrides(p);
  EXPECT_EQ(o.provider, "claude");
  EXPECT_EQ(o.catalogUrl, "http://127.0.0.1:1/c");
  EXPECT_FALSE(o.budgetCredits);  // no --budget leaves the environment's budget in force
}

// Unlike jobOverrides, legacyOverrides keeps an explicit --mode and leaves mode unset when none is
// given. It still turns on persistCalibration.
TEST(CliConfig, LegacyOverridesHonourModeOnlyWhenGiven) {
  EXPECT_FALSE(legacyOverrides(parse({"run", "x"})).mode);
  config::ConfigOverrides o = legacyOverrides(parse({"run", "--mode", "economy", "--skip-git-check", "x"}));
  EXPECT_EQ(o.mode, "economy");
  EXPECT_EQ(o.skipGitRepoCheck, true);
  EXPECT_EQ(o.persistCalibration, true);
}

}  // namespace
}  // namespace vantle::cli
