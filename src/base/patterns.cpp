/*
 * Compiles RE2 patterns with the case setting asked for, turns compile failures into
 * vantle::Error, and wraps unanchored matching and literal quoting.
 */
#include "base/patterns.h"

#include "base/error.h"

namespace vantle::patterns {

namespace {

std::unique_ptr<re2::RE2> compile(const std::string& pattern, bool caseSensitive) {
  re2::RE2::Options options;
  options.set_case_sensitive(caseSensitive);
  // Errors reach the caller through the thrown Error, not through RE2's log.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) throw Error("Invalid pattern " + pattern + ": " + re->error());
  return re;
}

}  // namespace

std::unique_ptr<re2::RE2> ci(const std::string& pattern) {
  return compile(pattern, false);
}
std::unique_ptr<re2::RE2> cs(const std::string& pattern) {
  return compile(pattern, true);
}

bool search(std::string_view text, const re2::RE2& re) {
  // PartialMatch lets the pattern match any substring; it is not anchored.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string quote(std::string_view text) {
  return re2::RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace vantle::patterns
