// A job child's output as the runner reads it, with no child, loop or job involved: the bytes of
// each stream cut into lines (process_output.h's LineAssembler: an unfinished line is held back up
// to MAX_PENDING_BYTES, then handed on as it is, and the rest of that line never counts as the start
// of one), the two stdout markers with which the command line reports a pause recognised at the
// start of a real line, and what a marker says: the run id, the usage and the pause. What is not a
// marker is text to publish, cut into pieces of at most MAX_LINE_BYTES.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/process_output.h"

namespace vantle::dashboard {

inline constexpr const char* PAUSED_MARKER = "__VANTLE_PAUSED__:";
inline constexpr const char* WAITING_MARKER = "__VANTLE_WAITING_CAPACITY__:";
inline constexpr size_t MAX_LINE_BYTES = 64 * 1024;
inline constexpr size_t MAX_PENDING_BYTES = 1024 * 1024;

// What a marker reports. A waiting marker without a pause yields one: "handoff_reserve" at the
// reserve, else "usage_limit", with the marker's usage and reserve.
struct MarkerReport {
  enum class Kind { Paused, WaitingCapacity };
  Kind kind = Kind::Paused;
  std::optional<std::string> runId;  // when the marker names one
  Json usage = nullptr;              // a UsageSnapshot or null
  Json pause = nullptr;              // a PauseRecord or null
};

// One line read: text to publish, a marker's report, or nothing (an empty line, or a marker whose
// payload is not a JSON object, which changes nothing).
using OutputLine = std::variant<std::monostate, std::string, MarkerReport>;

// Reads one line; `lineStart` is false for the rest of a line whose head was handed on before (no
// marker there).
OutputLine readOutputLine(std::string_view line, bool lineStart);

// Cuts a line into pieces of at most MAX_LINE_BYTES, never inside a UTF-8 sequence.
std::vector<std::string> linePieces(const std::string& line);

// The two streams of one child (0 stdout, 1 stderr), fed as their bytes arrive; each line read is
// handed to `sink` with its stream's number.
class JobOutput {
 public:
  using Sink = std::function<void(int which, OutputLine line)>;
  void feed(int which, std::string_view data, const Sink& sink);
  // At the end of stream `which`: its last line when it had no line feed.
  void finish(int which, const Sink& sink);

 private:
  std::array<process::output::LineAssembler, 2> streams_;
};

}  // namespace vantle::dashboard
