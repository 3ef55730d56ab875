// Reading a child's output, the part that is the same on every system: the text captured up to a
// cap, and complete lines handed to a handler as they arrive. `Stream` is the platform's record of
// one output stream, with the members used below.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>

namespace vantle::process::output {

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
  s.partial.append(data, n);
  size_t start = 0;
  for (size_t nl; (nl = s.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(s.partial.data() + start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!s.skipping) (*s.handler)(line);
    s.skipping = false;
  }
  s.partial.erase(0, start);
  if (maxLine > 0 && s.partial.size() > maxLine) {
    s.partial.clear();
    s.skipping = true;
  }
}

// At the stream's end: its last line when it had no newline.
template <class Stream>
void finish(Stream& s) {
  if (s.handler && *s.handler && !s.partial.empty() && !s.skipping) (*s.handler)(s.partial);
}

}  // namespace vantle::process::output
