/*
 * Turns a child's raw output bytes into lines that the runner can publish or act on. JobOutput
 * feeds each stream's bytes to that stream's own LineAssembler, which hands on pieces. readPiece
 * trims a final carriage return where the assembler left one and passes the text to
 * readOutputLine. readOutputLine tells plain text from the pause and waiting markers and parses a
 * marker's JSON payload into a MarkerReport. linePieces separately splits overlong text lines for
 * publishing.
 */
#include "dashboard/job_output.h"

#include "base/text.h"

namespace vantle::dashboard {

namespace {

using Piece = process::output::LineAssembler::Piece;

// Yields null unless record is an object holding key as an object, so usage, pause and reserve end
// up either objects or null.
Json objectMember(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it != record.end() && it->is_object() ? *it : Json(nullptr);
}

MarkerReport markerReport(MarkerReport::Kind kind, const Json& payload) {
  MarkerReport report;
  report.kind = kind;
  report.runId = json::optString(payload, "runId");
  report.usage = objectMember(payload, "usage");
  report.pause = objectMember(payload, "pause");
  if (kind == MarkerReport::Kind::WaitingCapacity && report.pause.is_null()) {
    Json reserve = objectMember(payload, "reserve");
    // Only a reserve whose state is exactly "reserve" yields handoff_reserve; any other state
    // gives usage_limit.
    const bool atReserve = json::getString(reserve, "state") == "reserve";
    report.pause = Json{{"reason", atReserve ? "handoff_reserve" : "usage_limit"},
                        {"usage", report.usage},
                        {"reserve", reserve}};
  }
  return report;
}

}  // namespace

OutputLine readOutputLine(std::string_view line, bool lineStart) {
  if (line.empty()) return std::monostate{};
  // A marker counts only at the start of a line, and the paused marker is tested first.
  const bool paused = lineStart && text::startsWith(line, PAUSED_MARKER);
  const bool waiting = lineStart && !paused && text::startsWith(line, WAITING_MARKER);
  if (!paused && !waiting) return std::string(line);
  line.remove_prefix(std::string_view(paused ? PAUSED_MARKER : WAITING_MARKER).size());
  auto payload = json::tryParse(line);
  // A marker line whose payload does not parse, or is not an object, yields nothing rather than
  // text, so it is never published.
  if (!payload || !payload->is_object()) return std::monostate{};
  return markerReport(paused ? MarkerReport::Kind::Paused : MarkerReport::Kind::WaitingCapacity, *payload);
}

std::vector<std::string> linePieces(const std::string& line) {
  // Lines up to MAX_LINE_BYTES, the empty line included, pass as a single piece.
  if (line.size() <= MAX_LINE_BYTES) return {line};
  std::vector<std::string> out;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = std::min(line.size(), start + MAX_LINE_BYTES);
    if (end < line.size()) {
      size_t back = end;
      // Walks back from the cut point over UTF-8 continuation bytes (10xxxxxx), at most three
      // steps, so the cut lands on a lead byte. E.g. a 3-byte character starts at end-1: line[end]
      // is a continuation byte, so back moves to end-1 and stops on the lead byte. The whole
      // character then starts the next piece.
      while (back > start && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80 && end - back < 4)
        --back;
      // If the walk reaches start, the cut stays at the byte limit, so the loop still advances.
      if (back > start) end = back;
    }
    out.push_back(line.substr(start, end - start));
    start = end;
  }
  return out;
}

namespace {

// A line as the assembler hands it on: a complete line comes without its "\r"; a held-back head
// and a last line without a line feed come as they are and lose a final "\r" here.
void readPiece(int which, Piece piece, std::string_view text, bool lineStart, const JobOutput::Sink& sink) {
  if (piece != Piece::Line && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  sink(which, readOutputLine(text, lineStart));
}

}  // namespace

void JobOutput::feed(int which, std::string_view data, const Sink& sink) {
  streams_[which].feed(data, MAX_PENDING_BYTES, [&](Piece piece, std::string_view text, bool lineStart) {
    readPiece(which, piece, text, lineStart, sink);
  });
}

void JobOutput::finish(int which, const Sink& sink) {
  // Flushes what the stream's assembler still holds back, through the same trimming and marker
  // reading as feed.
  streams_[which].finish([&](Piece piece, std::string_view text, bool lineStart) {
    readPiece(which, piece, text, lineStart, sink);
  });
}

}  // namespace vantle::dashboard
