// Patterns through RE2 (linear time, no back-tracking blow-ups on agent output).
#pragma once
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace vantle::patterns {

// Compiles a case-insensitive pattern; throws vantle::Error when it does not compile.
std::unique_ptr<re2::RE2> ci(const std::string& pattern);
// Compiles a case-sensitive pattern; throws vantle::Error when it does not compile.
std::unique_ptr<re2::RE2> cs(const std::string& pattern);
// True when the pattern matches anywhere in text.
bool search(std::string_view text, const re2::RE2& re);
// Escapes text for literal use inside a pattern.
std::string quote(std::string_view text);

}  // namespace vantle::patterns
