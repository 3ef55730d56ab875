// Printed layouts and stdout markers of the command line, on hand-made records.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/time.h"
#include "cli/output.h"
#include "planning/forecast.h"

namespace vantle::cli {
namespace {

// Builds a usage window in the primary slot. When a remaining percentage is given, the used
// percentage is set to its complement, so 37.6 remaining gives 62.4 used. With no remaining value,
// usedPercent is left at its default and the window prints as unknown.
capacity::UsageWindow window(const std::string& label, std::optional<double> remaining,
                             std::optional<std::string> resetsAt = std::nullopt) {
  capacity::UsageWindow w;
  w.slot = "primary";
  w.label = label;
  w.remainingPercent = remaining;
  if (remaining) w.usedPercent = 100 - *remaining;
  w.resetsAt = resetsAt;
  return w;
}

// Captures what printUsage writes, so each test can compare a whole printed block as one string.
std::string usageText(const capacity::UsageSnapshot& s) {
  std::ostringstream out;
  printUsage(out, s);
  return out.str();
}

// The remaining percentage is rounded to a whole number, so 37.6 becomes 38%. A window with no
// percentage prints "unknown". The plan type follows the capitalised provider heading after a
// middle dot, and resetCredits prints as the banked resets line.
TEST(CliUsageBlock, WindowsCreditsAndResets) {
  capacity::UsageSnapshot s;
  s.provider = "codex";
  s.planType = "pro";
  s.windows = {window("5-hour", 37.6), window("Weekly", std::nullopt)};
  // The fields are positional. As CreditBalances shows, the first flag must be true for the
  // credits line to appear at all, and a true second flag replaces the balance with "unlimited".
  s.credits = capacity::UsageCredits{true, false, std::string("1234.56")};
  s.resetCredits = 2;
  EXPECT_EQ(usageText(s),
            "\nCodex capacity · pro\n"
            "  5-hour: 38% remaining\n"
            "  Weekly: unknown\n"
            "  Purchased credits: 1234.6\n"
            "  Banked resets: 2\n");
}

// When error is set, the message is printed after "Usage telemetry unavailable:". For this
// provider the heading is the generic "Provider capacity", and the plan value "unknown" does not
// appear in it.
TEST(CliUsageBlock, ErrorUnknownPlanAndOtherProviders) {
  capacity::UsageSnapshot s;
  s.provider = "claude";
  s.planType = "unknown";
  s.error = "Live remaining-usage telemetry is not available for this provider yet.";
  EXPECT_EQ(
      usageText(s),
      "\nProvider capacity\n"
      "  Usage telemetry unavailable: Live remaining-usage telemetry is not available for this provider "
      "yet.\n");
}

// The expected reset text comes from localDateTime applied to the same parsed instant, so the test
// passes in any time zone. A remaining value of 0.4 rounds down to 0%. With provider and plan left
// empty, the heading has no plan suffix.
TEST(CliUsageBlock, ResetTimeIsLocal) {
  capacity::UsageSnapshot s;
  s.windows = {window("5-hour", 0.4, "2026-03-01T12:00:00.000Z")};
  std::string local = timeutil::localDateTime(*timeutil::parseIso("2026-03-01T12:00:00.000Z"));
  EXPECT_EQ(usageText(s), "\nCodex capacity\n  5-hour: 0% remaining · resets " + local + "\n");
}

// The cases pin down the decimal places of a balance. At 100 and above it keeps one decimal, from
// 10 up to below 100 it keeps two, and below 10 it keeps three. The places are chosen before
// rounding, so 9.9996 becomes "10.000", not "10.00". An absent or empty balance prints
// "available", and text that is not a number passes through unchanged.
TEST(CliUsageBlock, CreditBalances) {
  struct Case {
    std::optional<std::string> balance;
    std::string shown;
  };
  const Case cases[] = {
      {"1234.56", "1234.6"}, {"100", "100.0"},     {"12.3456", "12.35"},        {"10", "10.00"},
      {"0.5", "0.500"},      {"9.9996", "10.000"}, {std::nullopt, "available"}, {"", "available"},
      {"lots", "lots"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatCreditBalance(c.balance), c.shown) << c.balance.value_or("(none)");

  capacity::UsageSnapshot s;
  s.credits = capacity::UsageCredits{true, true, std::string("5")};
  // The unlimited flag wins over the numeric balance "5".
  EXPECT_NE(usageText(s).find("  Purchased credits: unlimited\n"), std::string::npos);
  s.credits = capacity::UsageCredits{false, false, std::string("5")};
  // With the first flag false, no credits line is printed at all, whatever the other fields hold.
  EXPECT_EQ(usageText(s).find("Purchased"), std::string::npos);
}

// Builds a planned step. A verifying step gets the verify action, a different model and high
// effort. In the layout it prints as an indented "↳ verify" line instead of a bullet.
planning::PlannedStep step(const std::string& name, bool verify, double credits) {
  planning::PlannedStep p;
  p.name = name;
  p.productStageName = name;
  p.internalVerification = verify;
  p.action = verify ? "verify" : "edit";
  p.model = verify ? "gpt-6.1-sol" : "gpt-6-luna";
  p.effort = verify ? "high" : "medium";
  p.estimatedCredits = credits;
  return p;
}

planning::JobForecast sampleForecast() {
  planning::JobForecast f;
  // runId and id get the same value, so the test does not pin which of the two the ID line and the
  // approve command read.
  f.runId = f.id = "0b5c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e";
  f.task = "Fix the login page";
  // The path contains a space, which is why the printed approve command must wrap it in double
  // quotes.
  f.cwd = "/home/u/My Project";
  f.forecast.expectedCredits = 12.25;
  f.forecast.lowCredits = 9.04;
  f.forecast.highCredits = 18.96;
  f.forecast.confidenceLabel = "MEDIUM";
  f.forecast.calibrationMethod = "partially calibrated";
  f.forecast.calibrationSamples = 4;
  f.usage.provider = "codex";
  f.usage.windows = {window("5-hour", 80)};
  f.capacityFit.score = 87;
  f.capacityFit.label = "Good to run";
  // A coverage of 4.5 prints as "4.5× capacity index" after the score and label.
  f.capacityFit.coverage = 4.5;
  f.planned = {step("Build the form", false, 6.06), step("Build the form", true, 3)};
  return f;
}

// Compares the full forecast text. The range is joined with an en dash, and the confidence line
// joins the label, the calibration method and the sample count with middle dots.
TEST(CliForecast, Layout) {
  std::ostringstream out;
  printForecast(out, sampleForecast());
  EXPECT_EQ(out.str(),
            "\nVANTLE JOB FORECAST\nFix the login page\n\n"
            "Expected: 12.3 credit-equivalent\n"
            "Likely range: 9.0–19.0\n"
            "Forecast confidence: MEDIUM · partially calibrated · 4 historical route sample(s)\n"
            "\nCodex capacity\n  5-hour: 80% remaining\n"
            "\nCapacity fit: 87/100 · Good to run · 4.5× capacity index\n"
            "\nIntelligence plan:\n"
            "  • Build the form · gpt-6-luna · medium · ~6.1\n"
            "  ↳ verify Build the form · gpt-6.1-sol · high · ~3.0\n"
            "\nForecast ID: 0b5c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e\n"
            "Approve: vantle-ai approve --cwd \"/home/u/My Project\" --run-id "
            "0b5c7d1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e\n");
}

// An empty confidence label and method, with zero samples, fall back to "LOW · cold estimate" with
// no sample count. A missing score prints as an em dash. Zero coverage drops the capacity index
// suffix. A NAN step estimate prints as ~0.0.
TEST(CliForecast, NullScoreColdDefaultsAndNoCoverage) {
  planning::JobForecast f = sampleForecast();
  f.forecast.confidenceLabel = "";
  f.forecast.calibrationMethod = "";
  f.forecast.calibrationSamples = 0;
  f.capacityFit.score = std::nullopt;
  f.capacityFit.label = "Capacity comparison unavailable";
  f.capacityFit.coverage = 0;
  f.planned = {step("Read", false, NAN)};
  std::ostringstream out;
  printForecast(out, f);
  std::string text = out.str();
  EXPECT_NE(text.find("Forecast confidence: LOW · cold estimate\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nCapacity fit: — · Capacity comparison unavailable\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  • Read · gpt-6-luna · medium · ~0.0\n"), std::string::npos) << text;
  // A coverage of 1.256 prints with two decimals as 1.26, while 4.5 in the layout test printed as
  // 4.5.
  f.capacityFit.coverage = 1.256;
  std::ostringstream again;
  printForecast(again, f);
  EXPECT_NE(again.str().find(" · 1.26× capacity index\n"), std::string::npos) << again.str();
}

// A marker is its prefix, a colon and a compact JSON object. Its keys are always in the order
// runId, cwd, usage, then either pause or reserve followed by pause. Null arguments print as JSON
// null.
TEST(CliMarkers, CompactRecordsWithFieldsInOrder) {
  Json usage = {{"provider", "codex"}, {"available", false}};
  Json pause = {{"reason", "usage_limit"}, {"stage", "Build"}};
  EXPECT_EQ(pausedMarker("r1", "/p", usage, pause),
            "__VANTLE_PAUSED__:{\"runId\":\"r1\",\"cwd\":\"/"
            "p\",\"usage\":{\"provider\":\"codex\",\"available\":false},"
            "\"pause\":{\"reason\":\"usage_limit\",\"stage\":\"Build\"}}");
  EXPECT_EQ(pausedMarker("r1", "/p", nullptr, nullptr),
            "__VANTLE_PAUSED__:{\"runId\":\"r1\",\"cwd\":\"/p\",\"usage\":null,\"pause\":null}");
  // The reserve object is the fourth argument and pause the fifth. The double quotes in cwd must
  // come out escaped inside the JSON string.
  std::string waiting = waitingCapacityMarker("r2", "/a b/\"q\"", usage, {{"state", "reserve"}}, nullptr);
  EXPECT_EQ(
      waiting,
      "__VANTLE_WAITING_CAPACITY__:{\"runId\":\"r2\",\"cwd\":\"/a b/\\\"q\\\"\",\"usage\":{\"provider\":"
      "\"codex\",\"available\":false},\"reserve\":{\"state\":\"reserve\"},\"pause\":null}");
  // Text with line breaks stays on one line.
  EXPECT_EQ(pausedMarker("r", "/p", nullptr, {{"message", "a\nb"}}).find('\n'), std::string::npos);
}

TEST(CliReports, InitPrepareHandoffIntake) {
  std::ostringstream init;
  // The commit hash is cut to its first eight characters, so "0123456789abcdef" shows as 01234567.
  printInitReport(init, std::string("0123456789abcdef"), "/p/.trelvo");
  EXPECT_EQ(init.str(),
            "Vantle project initialized\n\n✓ Git repository: 01234567\n✓ Local metadata: /p/.trelvo\n"
            "✓ Local Git exclusions prepared\n");
  std::ostringstream noHead;
  // With no hash, the repository line only says "yes".
  printInitReport(noHead, std::nullopt, "/p/.trelvo");
  EXPECT_NE(noHead.str().find("✓ Git repository: yes\n"), std::string::npos);

  std::ostringstream prepared;
  // A true first flag titles the report "prepared" and adds the baseline line with its file count.
  // The hash "abcdef0123" is shortened to abcdef01.
  printPrepareReport(prepared, true, "/p", std::string("abcdef0123"), 3, "/p/.trelvo/project.json");
  EXPECT_EQ(
      prepared.str(),
      "Vantle project prepared\n\n✓ Project: /p\n✓ Git repository: abcdef01\n✓ Baseline commit: 3 file(s)\n"
      "✓ Local metadata: /p/.trelvo/project.json\n✓ Local safety exclusions prepared\n");
  std::ostringstream selected;
  // A false flag titles the report "selected". With no file count the baseline line is left out,
  // and a missing hash again prints "yes".
  printPrepareReport(selected, false, "/p", std::nullopt, std::nullopt, "/m");
  EXPECT_EQ(selected.str(),
            "Vantle project selected\n\n✓ Project: /p\n✓ Git repository: yes\n✓ Local metadata: /m\n"
            "✓ Local safety exclusions prepared\n");

  std::ostringstream handoff;
  printHandoffReport(handoff, "/p", "/p/.trelvo/HANDOFF.md", "Continue the job.");
  EXPECT_EQ(handoff.str(),
            "\nVantle continuation handoff\n\nProject: /p\nHandoff: /p/.trelvo/HANDOFF.md\n\n"
            "ChatGPT continuation prompt:\nContinue the job.\n");

  std::ostringstream intake;
  // The flag chooses the wording: false prints "Context selected", true prints "Workspace
  // prepared". Each call starts with its own blank line.
  printIntake(intake, "software · existing", false, "/p");
  printIntake(intake, "research · managed-scratch", true, "/w");
  EXPECT_EQ(intake.str(),
            "\nObjective intake → software · existing\nContext selected: /p\n"
            "\nObjective intake → research · managed-scratch\nWorkspace prepared: /w\n");
}

// The pause line is fixed text and does not follow the snapshot's provider. The usage block after
// it still uses the generic heading and, with no windows, prints no window lines.
TEST(CliReports, WaitingForCapacityNamesCodexWhateverTheProvider) {
  capacity::UsageSnapshot s;
  s.provider = "claude";
  std::ostringstream out;
  printWaitingCapacity(out, s);
  EXPECT_EQ(out.str(), "\n⏸ Codex capacity is still unavailable.\n\nProvider capacity\n");
}

}  // namespace
}  // namespace vantle::cli
