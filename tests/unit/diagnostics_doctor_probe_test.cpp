// The probe list and the failed-probe detail, as plain functions.
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "config/config.h"
#include "diagnostics/doctor.h"

using namespace vantle;
using namespace vantle::diagnostics;

namespace {

// Fills each tier of a default config, in TIER_ORDER order, with the model and supported efforts
// at the same position. models is read by position, so every caller passes one pair for each entry
// of c.models (four in these tests).
config::Config configWith(std::vector<std::pair<std::string, std::vector<std::string>>> models) {
  config::Config c;
  size_t i = 0;
  for (auto& spec : c.models) {
    spec.tier = std::string(config::TIER_ORDER[i]);
    spec.model = models[i].first;
    spec.supportedEfforts = models[i].second;
    ++i;
  }
  return c;
}

// Renders each probe as tier:model:effort and joins them with spaces, so a whole probe list can be
// compared as one string.
std::string describe(const std::vector<ModelProbe>& probes) {
  std::vector<std::string> parts;
  for (const auto& p : probes) parts.push_back(p.tier + ":" + p.model + ":" + p.effort);
  return text::join(parts, " ");
}

}  // namespace

TEST(DoctorProbe, ProbeList) {
  // All four models support low, medium and high, yet the cheap tier is expected to probe low and
  // the other three tiers medium.
  EXPECT_EQ(describe(probeList(configWith({{"luna", {"low", "medium", "high"}},
                                           {"luna", {"low", "medium", "high"}},
                                           {"sol", {"low", "medium", "high"}},
                                           {"astra", {"low", "medium", "high"}}}))),
            "cheap:luna:low routine:luna:medium strong:sol:medium max:astra:medium");
  // An empty effort list is expected to probe medium, while b, which supports only high and xhigh,
  // is expected to probe high.
  EXPECT_EQ(
      describe(probeList(configWith({{"a", {}}, {"b", {"high", "xhigh"}}, {"c", {}}, {"d", {"medium"}}}))),
      "cheap:a:medium routine:b:high strong:c:medium max:d:medium");
}

TEST(DoctorProbe, FailureDetail) {
  struct Case {
    const char* name;
    std::optional<std::string> failure;
    std::string stderrText;
    int exitCode;
    std::string detail;
  } cases[] = {
      {"failure message, spaces collapsed", "  model\n\tnot   found ", "ignored", 1, "model not found"},
      {"stderr without the stdin notice", std::nullopt,
       "Reading additional input from stdin...\nerror:  bad\nReading additional input from stdin...", 2,
       "error: bad"},
      {"blank failure falls through to stderr", "   ", "boom", 2, "boom"},
      {"only the notice", std::nullopt, "Reading additional input from stdin...\n", 7, "Codex exited 7"},
      {"nothing at all", std::nullopt, "", 1, "Codex exited 1"},
  };
  for (const auto& c : cases) {
    // Attaches the case name to any expectation that fails in this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probeFailureDetail(c.failure, c.stderrText, "Codex", c.exitCode), c.detail);
  }
  // Builds a 1000-character message: HEAD, then 996 x's. The next line overwrites the last four
  // x's with TAIL, so the cut can be seen to keep the end and drop the start.
  std::string longText = "HEAD" + std::string(996, 'x');
  longText.replace(longText.size() - 4, 4, "TAIL");
  auto detail = probeFailureDetail(longText, "", "Codex", 1);
  // Only the last 420 characters of the 1000 are expected to remain.
  EXPECT_EQ(detail.size(), 420u);
  EXPECT_TRUE(text::endsWith(detail, "TAIL"));
  EXPECT_FALSE(text::contains(detail, "HEAD"));
  // The cut counts UTF-16 units and never splits a character.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // é
  // 600 two-byte characters are 1200 bytes but only 600 UTF-16 units, so a result of exactly 420
  // units shows the cut is counted in UTF-16 units and not in bytes.
  EXPECT_EQ(text::utf16Length(probeFailureDetail(wide + wide, "", "Codex", 1)), 420u);
}

// A CLI that cannot be started fails each probe with the message that says how to install it.
TEST(DoctorProbe, MissingCliSaysHowToInstallIt) {
  // Every tier gets a model that supports only low, so the cheap line reads "luna · low".
  config::Config c = configWith({{"luna", {"low"}}, {"luna", {"low"}}, {"sol", {"low"}}, {"sol", {"low"}}});
  c.provider = "codex";
  c.providerBinary = "/nonexistent/codex";
  std::ostringstream out;
  // probeModels is expected to report failure when the binary cannot be started, and to write its
  // per-tier lines to out.
  EXPECT_FALSE(probeModels(c, "/", &out));
  EXPECT_TRUE(text::contains(out.str(),
                             "✗ cheap   luna · low — OpenAI Codex CLI is not installed or not on PATH "
                             "(looked for `/nonexistent/codex`). Install it with"))
      << out.str();
}
