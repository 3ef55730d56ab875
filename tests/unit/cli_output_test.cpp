// Printed layouts and stdout markers of the command line, on hand-made records.
#include <gtest/gtest.h>

#include <sstream>

#include "base/time.h"
#include "cli/output.h"

namespace vantle::cli {
namespace {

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

std::string usageText(const capacity::UsageSnapshot& s) {
  std::ostringstream out;
  printUsage(out, s);
  return out.str();
}

TEST(CliUsageBlock, WindowsCreditsAndResets) {
  capacity::UsageSnapshot s;
  s.provider = "codex";
  s.planType = "pro";
  s.windows = {window("5-hour", 37.6), window("Weekly", std::nullopt)};
  s.credits = capacity::UsageCredits{true, false, std::string("1234.56")};
  s.resetCredits = 2;
  EXPECT_EQ(usageText(s),
            "\nCodex capacity · pro\n"
            "  5-hour: 38% remaining\n"
            "  Weekly: unknown\n"
            "  Purchased credits: 1234.6\n"
            "  Banked resets: 2\n");
}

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

TEST(CliUsageBlock, ResetTimeIsLocal) {
  capacity::UsageSnapshot s;
  s.windows = {window("5-hour", 0.4, "2026-03-01T12:00:00.000Z")};
  std::string local = timeutil::localDateTime(*timeutil::parseIso("2026-03-01T12:00:00.000Z"));
  EXPECT_EQ(usageText(s), "\nCodex capacity\n  5-hour: 0% remaining · resets " + local + "\n");
}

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
  EXPECT_NE(usageText(s).find("  Purchased credits: unlimited\n"), std::string::npos);
  s.credits = capacity::UsageCredits{false, false, std::string("5")};
  EXPECT_EQ(usageText(s).find("Purchased"), std::string::npos);
}

TEST(CliMarkers, CompactRecordsWithFieldsInOrder) {
  Json usage = {{"provider", "codex"}, {"available", false}};
  Json pause = {{"reason", "usage_limit"}, {"stage", "Build"}};
  EXPECT_EQ(pausedMarker("r1", "/p", usage, pause),
            "__VANTLE_PAUSED__:{\"runId\":\"r1\",\"cwd\":\"/"
            "p\",\"usage\":{\"provider\":\"codex\",\"available\":false},"
            "\"pause\":{\"reason\":\"usage_limit\",\"stage\":\"Build\"}}");
  EXPECT_EQ(pausedMarker("r1", "/p", nullptr, nullptr),
            "__VANTLE_PAUSED__:{\"runId\":\"r1\",\"cwd\":\"/p\",\"usage\":null,\"pause\":null}");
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
  printInitReport(init, std::string("0123456789abcdef"), "/p/.trelvo");
  EXPECT_EQ(init.str(),
            "Vantle project initialized\n\n✓ Git repository: 01234567\n✓ Local metadata: /p/.trelvo\n"
            "✓ Local Git exclusions prepared\n");
  std::ostringstream noHead;
  printInitReport(noHead, std::nullopt, "/p/.trelvo");
  EXPECT_NE(noHead.str().find("✓ Git repository: yes\n"), std::string::npos);

  std::ostringstream prepared;
  printPrepareReport(prepared, true, "/p", std::string("abcdef0123"), 3, "/p/.trelvo/project.json");
  EXPECT_EQ(
      prepared.str(),
      "Vantle project prepared\n\n✓ Project: /p\n✓ Git repository: abcdef01\n✓ Baseline commit: 3 file(s)\n"
      "✓ Local metadata: /p/.trelvo/project.json\n✓ Local safety exclusions prepared\n");
  std::ostringstream selected;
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
  printIntake(intake, "software · existing", false, "/p");
  printIntake(intake, "research · managed-scratch", true, "/w");
  EXPECT_EQ(intake.str(),
            "\nObjective intake → software · existing\nContext selected: /p\n"
            "\nObjective intake → research · managed-scratch\nWorkspace prepared: /w\n");
}

TEST(CliReports, WaitingForCapacityNamesCodexWhateverTheProvider) {
  capacity::UsageSnapshot s;
  s.provider = "claude";
  std::ostringstream out;
  printWaitingCapacity(out, s);
  EXPECT_EQ(out.str(), "\n⏸ Codex capacity is still unavailable.\n\nProvider capacity\n");
}

}  // namespace
}  // namespace vantle::cli
