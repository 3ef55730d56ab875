// Command-line evidence predicates for verification: how a claimed command is matched against what
// the provider really ran, whether an execution carries an evidence marker, which commands do nothing
// but print a marker (and so prove nothing), and which commands count as tests or as diagnostic
// evidence (profiles, benchmarks, builds, lints). Pure functions over texts; patterns are compiled once.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vantle::quality {

// Trims the command and turns every run of white space into one blank.
std::string normalizeCommand(std::string_view command);

// True when both normalised texts are non-empty and equal, or one contains the other (case matters),
// so a claim "npm test" matches an execution reported as "bash -lc 'npm test'".
bool commandsMatch(std::string_view claimed, std::string_view executed);

// True when the marker is non-empty and is one of `evidenceMarkers` or occurs anywhere in `output`.
bool bearsMarker(const std::vector<std::string>& evidenceMarkers, std::string_view output,
                 std::string_view marker);

// True when the command only prints an evidence marker (echo/printf, optionally inside one
// "bash -lc" style wrapper, optionally chained with further echo/printf), so the marker proves nothing.
bool isMarkerOnlyCommand(std::string_view command);

// True when the command runs a test suite (npm test, pytest, go test, cargo test, mvn ... test, ...).
bool isTestLikeCommand(std::string_view command);

// True when the command collects diagnostic evidence (npm run build/lint/bench, node profile scripts,
// hyperfine, time).
bool isDiagnosticEvidenceCommand(std::string_view command);

}  // namespace vantle::quality
