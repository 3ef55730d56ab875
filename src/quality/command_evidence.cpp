/*
 * Decides, from command texts alone, whether a claimed command matches one that ran, whether an
 * execution carries an evidence marker, and whether a command runs tests, collects diagnostics or
 * only prints a marker. Commands are first normalised (white-space runs collapsed, and lower-cased
 * for the pattern checks), then searched with case-insensitive RE2 patterns that each accessor
 * compiles once into a function-local static. isMarkerOnlyCommand peels one shell wrapper and one
 * pair of outer quotes before requiring that the body and every chained command start with echo or
 * printf.
 */
#include "quality/command_evidence.h"

#include <algorithm>
#include <memory>

#include "base/patterns.h"
#include "base/text.h"

namespace vantle::quality {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Each alternative gets its own non-capturing group so a "|" inside one stays local to it; {"a|b",
// "c"} joins to "(?:a|b)|(?:c)".
std::string anyOf(const std::vector<std::string>& alternatives) {
  std::string joined;
  for (const auto& a : alternatives) {
    if (!joined.empty()) joined += '|';
    joined += "(?:" + a + ")";
  }
  return joined;
}

// The Maven and Gradle alternatives accept any text up to a separator before "test", so "mvn -q
// clean test" matches while "mvn install; echo test" does not.
const re2::RE2& testLikePattern() {
  static const std::unique_ptr<re2::RE2> re = patterns::ci(anyOf({
      R"(\b(npm|pnpm|yarn|bun)\s+(run\s+)?test(?:\b|[:\-]))",
      R"(\bnode\s+--test\b)",
      R"(\b(pytest|py\.test)\b)",
      R"(\bpython(?:3(?:\.\d+)?)?\s+-m\s+(?:pytest|unittest)\b)",
      R"(\b(?:tox|nox)\b)",
      R"(\bmake\s+(?:test|check)(?:\b|[:\-]))",
      R"(\bgo\s+test\b)",
      R"(\bcargo\s+test\b)",
      R"(\bdotnet\s+test\b)",
      R"(\b(npx\s+)?(jest|vitest|mocha|ava|tap|rspec)\b)",
      R"(\b(mvn|mvnw)\b[^;&|]*\btest\b)",
      R"(\b(gradle|gradlew)\b[^;&|]*\btest\b)",
  }));
  return *re;
}

const re2::RE2& diagnosticPattern() {
  static const std::unique_ptr<re2::RE2> re = patterns::ci(anyOf({
      R"(\b(npm|pnpm|yarn|bun)\s+(?:run\s+)?(?:profile|profiler|bench|benchmark|perf|performance|measure|analy[sz]e|lint|check|typecheck|build)(?:\b|[:\-]))",
      R"(\bnode\b[^;&|]*(?:profile|profiler|bench|benchmark|perf|performance|measure)[^;&|]*\.(?:m?js|cjs)\b)",
      R"(\b(?:hyperfine|time)\b)",
  }));
  return *re;
}

// One leading shell wrapper as Codex reports it: "bash -lc ", "/bin/zsh -lc ", "sh -lc ".
const re2::RE2& shellWrapperPattern() {
  static const std::unique_ptr<re2::RE2> re = patterns::ci(R"(^/?(?:bin/)?(?:zsh|bash|sh) +-lc +)");
  return *re;
}

const re2::RE2& printerStartPattern() {
  static const std::unique_ptr<re2::RE2> re = patterns::ci(R"(^(?:echo|printf)\b)");
  return *re;
}

bool isSeparator(char c) {
  return c == ';' || c == '&' || c == '|';
}

// An "&" inside a redirection (2>&1, >&2, &>file) joins no commands.
bool isRedirectionAmpersand(std::string_view s, size_t i) {
  if (s[i] != '&') return false;
  // Covers "2>&1" and ">&2" (the character before is a redirection) and "&>file" (the character
  // after is ">").
  if (i > 0 && (s[i - 1] == '>' || s[i - 1] == '<')) return true;
  return i + 1 < s.size() && s[i + 1] == '>';
}

// True when every command joined by ";", "&", "|" (or "&&", "||") after the first is echo/printf.
bool onlyPrintersFollowSeparators(std::string_view s) {
  // The scan walks the whole text; at each real separator it checks the next command's start.
  // "echo a && printf b" passes, "echo a; npm test" fails, and a trailing ";" also fails because
  // the empty rest does not start with echo or printf.
  size_t i = 0;
  while (i < s.size()) {
    if (!isSeparator(s[i]) || isRedirectionAmpersand(s, i)) {
      ++i;
      continue;
    }
    // "&&", "||" and the like are one separator.
    while (i < s.size() && isSeparator(s[i]) && !isRedirectionAmpersand(s, i)) ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (!patterns::search(s.substr(i), printerStartPattern())) return false;
  }
  return true;
}

}  // namespace

std::string normalizeCommand(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  // A blank is only queued once something has been written and is only emitted before the next
  // non-space, so leading and trailing white space vanish: "  npm\t\ttest " becomes "npm test".
  bool pendingBlank = false;
  for (char c : command) {
    if (isSpace(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    out += c;
  }
  return out;
}

bool commandsMatch(std::string_view claimed, std::string_view executed) {
  const std::string a = normalizeCommand(claimed);
  const std::string b = normalizeCommand(executed);
  // Without this guard an empty text would be a substring of every command and match anything.
  if (a.empty() || b.empty()) return false;
  // Containment runs both ways, so "npm test" also matches an executed "npm test:unit".
  return a == b || a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

bool bearsMarker(const std::vector<std::string>& evidenceMarkers, std::string_view output,
                 std::string_view marker) {
  if (marker.empty()) return false;
  if (std::find(evidenceMarkers.begin(), evidenceMarkers.end(), marker) != evidenceMarkers.end()) return true;
  return output.find(marker) != std::string_view::npos;
}

bool isMarkerOnlyCommand(std::string_view command) {
  // Lower-casing lets an upper-case ECHO or marker prefix count; texts without the marker prefix
  // are rejected before any parsing.
  std::string s = text::toLower(normalizeCommand(command));
  if (s.find("trelvo_check:") == std::string::npos) return false;
  re2::StringPiece rest(s);
  // Consume only advances when the wrapper sits at the very start; otherwise rest stays the whole
  // command.
  re2::RE2::Consume(&rest, shellWrapperPattern());
  std::string_view body(rest.data(), rest.size());
  // Each end loses at most one quote, independently, so "bash -lc 'echo trelvo_check:x'" leaves
  // "echo trelvo_check:x".
  if (!body.empty() && (body.front() == '\'' || body.front() == '"')) body.remove_prefix(1);
  if (!body.empty() && (body.back() == '\'' || body.back() == '"')) body.remove_suffix(1);
  const std::string unwrapped = text::trim(body);
  if (!patterns::search(unwrapped, printerStartPattern())) return false;
  return onlyPrintersFollowSeparators(unwrapped);
}

bool isTestLikeCommand(std::string_view command) {
  return patterns::search(text::toLower(normalizeCommand(command)), testLikePattern());
}

bool isDiagnosticEvidenceCommand(std::string_view command) {
  return patterns::search(text::toLower(normalizeCommand(command)), diagnosticPattern());
}

}  // namespace vantle::quality
