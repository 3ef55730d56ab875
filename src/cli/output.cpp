/*
 * Builds the marker lines and human-readable reports that the commands print. A marker is a fixed
 * prefix followed by one compact JSON object holding the run id, folder, usage and pause, plus the
 * reserve for waiting runs. The report functions write to a stream the caller gives them.
 * printForecast and printWaitingCapacity both reuse printUsage for the capacity block. Numbers
 * pass through the text helpers for rounding and fixed decimals.
 */
#include "cli/output.h"

#include <cmath>

#include "base/text.h"
#include "base/time.h"
#include "planning/forecast.h"

namespace vantle::cli {

namespace {

Json orNull(const Json& value) {
  // A discarded JSON value becomes null, so each marker always carries every key with a value that
  // can be serialised.
  return value.is_discarded() ? Json(nullptr) : value;
}

}  // namespace

std::string pausedMarker(const std::string& runId, const std::string& cwd, const Json& usage,
                         const Json& pause) {
  Json record = Json::object();
  record["runId"] = runId;
  record["cwd"] = cwd;
  record["usage"] = orNull(usage);
  record["pause"] = orNull(pause);
  // The line is returned without a newline; the callers in commands.cpp end it with endl.
  return std::string(PAUSED_MARKER) + json::dumpCompact(record);
}

std::string waitingCapacityMarker(const std::string& runId, const std::string& cwd, const Json& usage,
                                  const Json& reserve, const Json& pause) {
  Json record = Json::object();
  record["runId"] = runId;
  record["cwd"] = cwd;
  record["usage"] = orNull(usage);
  record["reserve"] = orNull(reserve);
  record["pause"] = orNull(pause);
  return std::string(WAITING_CAPACITY_MARKER) + json::dumpCompact(record);
}

std::string formatCreditBalance(const std::optional<std::string>& balance) {
  // A missing or empty balance prints "available" instead of a number.
  if (!balance || balance->empty()) return "available";
  double value = text::parseNumber(*balance);
  // A balance that does not read as a finite number is printed exactly as given.
  if (!std::isfinite(value)) return *balance;
  // Fewer decimals as the balance grows: 1234.567 gives "1234.6", 42.5 gives "42.50", and 3.14159
  // gives "3.142".
  int digits = value >= 100 ? 1 : value >= 10 ? 2 : 3;
  return text::toFixed(value, digits);
}

std::string localTime(const std::string& iso) {
  auto ms = timeutil::parseIso(iso);
  // A timestamp that does not parse is shown as the raw string.
  return ms ? timeutil::localDateTime(*ms) : iso;
}

void printUsage(std::ostream& out, const capacity::UsageSnapshot& s) {
  // Only "codex" gets its own name in the heading; any other provider is labelled "Provider".
  out << "\n" << (s.provider == "codex" ? "Codex" : "Provider") << " capacity";
  // An empty plan type or "unknown" adds nothing to the heading.
  if (!s.planType.empty() && s.planType != "unknown") out << " · " << s.planType;
  out << "\n";
  // The telemetry error is printed, and the windows are still listed after it.
  if (s.error) out << "  Usage telemetry unavailable: " << *s.error << "\n";
  for (const auto& w : s.windows) {
    out << "  " << w.label << ": ";
    // The percentage is rounded half up before formatting, so 42.5 prints as "43% remaining".
    if (w.remainingPercent)
      out << text::jsNumber(text::roundHalfUp(*w.remainingPercent)) << "% remaining";
    else
      out << "unknown";
    if (w.resetsAt && !w.resetsAt->empty()) out << " · resets " << localTime(*w.resetsAt);
    out << "\n";
  }
  // The credits line appears only when the account has credits. "unlimited" takes precedence over
  // any balance.
  if (s.credits && s.credits->hasCredits) {
    out << "  Purchased credits: "
        << (s.credits->unlimited ? std::string("unlimited") : formatCreditBalance(s.credits->balance))
        << "\n";
  }
  // Banked resets are printed with jsNumber and no rounding.
  if (s.resetCredits) out << "  Banked resets: " << text::jsNumber(*s.resetCredits) << "\n";
}

namespace {

std::string credits1(double value) {
  // A non-finite value prints as "0.0", so a NaN or infinite estimate never reaches the report.
  return text::toFixed(std::isfinite(value) ? value : 0, 1);
}

}  // namespace

void printForecast(std::ostream& out, const planning::JobForecast& f) {
  const planning::ForecastSummary& s = f.forecast;
  out << "\nVANTLE JOB FORECAST\n" << f.task << "\n\n";
  out << "Expected: " << credits1(s.expectedCredits) << " credit-equivalent\n";
  out << "Likely range: " << credits1(s.lowCredits) << "–" << credits1(s.highCredits) << "\n";
  // An empty confidence label falls back to LOW, and an empty method falls back to "cold
  // estimate".
  out << "Forecast confidence: " << (s.confidenceLabel.empty() ? "LOW" : s.confidenceLabel) << " · "
      << (s.calibrationMethod.empty() ? "cold estimate" : s.calibrationMethod);
  // The sample count is added only when it is nonzero.
  if (s.calibrationSamples != 0) out << " · " << s.calibrationSamples << " historical route sample(s)";
  out << "\n";
  printUsage(out, f.usage);
  const planning::CapacityFit& fit = f.capacityFit;
  // A missing score prints an em dash in place of "n/100".
  out << "\nCapacity fit: " << (fit.score ? std::to_string(*fit.score) + "/100" : std::string("—")) << " · "
      << fit.label;
  // Coverage is shown only when it is present, nonzero and finite, with two decimals.
  if (fit.coverage && *fit.coverage != 0 && std::isfinite(*fit.coverage))
    out << " · " << text::plainNumber(*fit.coverage, 2) << "× capacity index";
  out << "\n\nIntelligence plan:\n";
  for (const auto& step : f.planned) {
    // Internal verification steps are marked "↳ verify" instead of a bullet. Stage names pass
    // through text::printable before printing.
    out << "  " << (step.internalVerification ? "↳ verify" : "•") << " "
        << text::printable(step.productStageName) << " · " << step.model << " · " << step.effort << " · ~"
        << credits1(step.estimatedCredits) << "\n";
  }
  out << "\nForecast ID: " << f.runId << "\n";
  // The folder is shell-quoted, so the printed approve line can be pasted as a command even when
  // the path holds spaces.
  out << "Approve: vantle-ai approve --cwd " << text::shellQuote(f.cwd) << " --run-id " << f.runId << "\n";
}

void printInitReport(std::ostream& out, const std::optional<std::string>& gitHead,
                     const std::string& metadataPath) {
  // The Git head is cut to its first 8 characters. A missing or empty head prints "yes".
  std::string head = gitHead && !gitHead->empty() ? gitHead->substr(0, 8) : "yes";
  out << "Vantle project initialized\n\n"
      << "✓ Git repository: " << head << "\n"
      << "✓ Local metadata: " << metadataPath << "\n"
      << "✓ Local Git exclusions prepared\n";
}

void printPrepareReport(std::ostream& out, bool createdRepository, const std::string& cwd,
                        const std::optional<std::string>& gitHead, std::optional<int64_t> baselineFiles,
                        const std::string& metadataPath) {
  std::string head = gitHead && !gitHead->empty() ? gitHead->substr(0, 8) : "yes";
  // createdRepository chooses the heading word: "prepared" when true, "selected" otherwise.
  out << "Vantle project " << (createdRepository ? "prepared" : "selected") << "\n\n"
      << "✓ Project: " << cwd << "\n"
      << "✓ Git repository: " << head << "\n";
  // The baseline line appears only when a file count is passed; prepare passes one only when a
  // baseline was created.
  if (baselineFiles) out << "✓ Baseline commit: " << *baselineFiles << " file(s)\n";
  out << "✓ Local metadata: " << metadataPath << "\n"
      << "✓ Local safety exclusions prepared\n";
}

void printHandoffReport(std::ostream& out, const std::string& projectPath, const std::string& handoffPath,
                        const std::string& prompt) {
  out << "\nVantle continuation handoff\n\n"
      << "Project: " << projectPath << "\n"
      << "Handoff: " << handoffPath << "\n\n"
      << "ChatGPT continuation prompt:\n"
      << prompt << "\n";
}

void printIntake(std::ostream& out, const std::string& label, bool managedWorkspace, const std::string& cwd) {
  out << "\nObjective intake → " << label << "\n"
      << (managedWorkspace ? "Workspace prepared" : "Context selected") << ": " << cwd << "\n";
}

void printWaitingCapacity(std::ostream& out, const capacity::UsageSnapshot& snapshot) {
  // The notice names Codex whatever provider the snapshot reports; the usage block that follows
  // uses the snapshot's own provider label.
  out << "\n⏸ Codex capacity is still unavailable.\n";
  printUsage(out, snapshot);
}

}  // namespace vantle::cli
