// Reading a child's output, the part that is the same on every system and for every reader: the
// text captured up to a cap, and the stream cut into lines as it arrives in pieces (LineAssembler,
// also used by the dashboard's job runner). `Stream` is the platform's record of one output stream,
// with the members used below.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>

namespace vantle::process::output {

// The lines of one stream that arrives in pieces of any size. Each piece of text is handed to a
// callback `on(kind, text, lineStart)`:
// - Line: a complete line, without its "\n" or "\r\n";
// - Head: the unfinished line held back once it outgrew the limit, as it is, so that memory stays
//   bounded (the caller keeps it or drops it);
// - Tail: at the stream's end, its last line when it had no "\n", as it is.
// `lineStart` is false for what follows a Head up to the next "\n": the rest of a line whose start
// was already handed out is never the start of a line.
class LineAssembler {
 public:
  enum class Piece { Line, Head, Tail };

  // Takes the next bytes; `maxLine` (0: no limit) bounds the unfinished line held back.
  template <class On>
  void feed(std::string_view data, size_t maxLine, On&& on) {
    partial_.append(data);
    size_t start = 0;
    size_t from = scanned_;
    for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = start = nl + 1) {
      std::string_view line(partial_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on(Piece::Line, line, !continuing_);
      continuing_ = false;
    }
    partial_.erase(0, start);
    scanned_ = partial_.size();
    if (maxLine > 0 && partial_.size() > maxLine) {
      const bool lineStart = !continuing_;
      continuing_ = true;
      on(Piece::Head, std::string_view(partial_), lineStart);
      release();
    }
  }

  // At the stream's end.
  template <class On>
  void finish(On&& on) {
    if (partial_.empty()) return;
    on(Piece::Tail, std::string_view(partial_), !continuing_);
    release();
  }

 private:
  // Empties the held line, its memory too.
  void release() {
    std::string().swap(partial_);
    scanned_ = 0;
  }

  std::string partial_;
  size_t scanned_ = 0;       // bytes of partial_ known to hold no "\n"
  bool continuing_ = false;  // the start of the current line was handed out (or dropped) as a Head
};

// Takes the next `n` bytes of a stream: captured while under `cap` (0: no cap), and each complete
// line (without "\r\n" or "\n") passed to the handler. A line that outgrows `maxLine` (0: no limit)
// is dropped up to its newline.
template <class Stream>
void deliver(Stream& s, const char* data, size_t n, size_t cap, size_t maxLine) {
  if (cap == 0 || s.captured->size() < cap) {
    size_t take = cap == 0 ? n : std::min(n, cap - s.captured->size());
    s.captured->append(data, take);
    if (take < n) *s.truncated = true;
  } else if (n > 0) {
    *s.truncated = true;
  }
  if (!s.handler || !*s.handler) return;
  s.lines.feed(std::string_view(data, n), maxLine,
               [&](LineAssembler::Piece piece, std::string_view line, bool start) {
                 if (piece == LineAssembler::Piece::Line && start) (*s.handler)(line);
               });
}

// At the stream's end: its last line when it had no newline.
template <class Stream>
void finish(Stream& s) {
  if (!s.handler || !*s.handler) return;
  s.lines.finish([&](LineAssembler::Piece, std::string_view line, bool start) {
    if (start) (*s.handler)(line);
  });
}

}  // namespace vantle::process::output
