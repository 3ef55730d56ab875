#include "cli/output.h"

#include <cmath>

#include "base/text.h"
#include "base/time.h"

namespace vantle::cli {

namespace {

Json orNull(const Json& value) {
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
  if (!balance || balance->empty()) return "available";
  double value = text::parseNumber(*balance);
  if (!std::isfinite(value)) return *balance;
  int digits = value >= 100 ? 1 : value >= 10 ? 2 : 3;
  return text::toFixed(value, digits);
}

std::string localTime(const std::string& iso) {
  auto ms = timeutil::parseIso(iso);
  return ms ? timeutil::localDateTime(*ms) : iso;
}

void printUsage(std::ostream& out, const capacity::UsageSnapshot& s) {
  out << "\n" << (s.provider == "codex" ? "Codex" : "Provider") << " capacity";
  if (!s.planType.empty() && s.planType != "unknown") out << " · " << s.planType;
  out << "\n";
  if (s.error) out << "  Usage telemetry unavailable: " << *s.error << "\n";
  for (const auto& w : s.windows) {
    out << "  " << w.label << ": ";
    if (w.remainingPercent)
      out << text::jsNumber(text::roundHalfUp(*w.remainingPercent)) << "% remaining";
    else
      out << "unknown";
    if (w.resetsAt && !w.resetsAt->empty()) out << " · resets " << localTime(*w.resetsAt);
    out << "\n";
  }
  if (s.credits && s.credits->hasCredits) {
    out << "  Purchased credits: "
        << (s.credits->unlimited ? std::string("unlimited") : formatCreditBalance(s.credits->balance))
        << "\n";
  }
  if (s.resetCredits) out << "  Banked resets: " << text::jsNumber(*s.resetCredits) << "\n";
}

void printInitReport(std::ostream& out, const std::optional<std::string>& gitHead,
                     const std::string& metadataPath) {
  std::string head = gitHead && !gitHead->empty() ? gitHead->substr(0, 8) : "yes";
  out << "Vantle project initialized\n\n"
      << "✓ Git repository: " << head << "\n"
      << "✓ Local metadata: " << metadataPath << "\n"
      << "✓ Local Git exclusions prepared\n";
}

void printPrepareReport(std::ostream& out, bool createdRepository, const std::string& cwd,
                        const std::optional<std::string>& gitHead, std::optional<long> baselineFiles,
                        const std::string& metadataPath) {
  std::string head = gitHead && !gitHead->empty() ? gitHead->substr(0, 8) : "yes";
  out << "Vantle project " << (createdRepository ? "prepared" : "selected") << "\n\n"
      << "✓ Project: " << cwd << "\n"
      << "✓ Git repository: " << head << "\n";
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
  out << "\n⏸ Codex capacity is still unavailable.\n";
  printUsage(out, snapshot);
}

}  // namespace vantle::cli
