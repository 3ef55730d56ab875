#include "base/json_lines.h"

#include <simdjson.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/files.h"
#include "base/library.h"

// simdjson's parsing kernels live in its shared library (Debian ships no static one). Linked, it
// would be loaded, with the shared C++ runtime it needs, at the start of every command; it is loaded
// here on the first JSON Lines read instead. The header's inline code reaches the library through
// get_active_implementation() and the virtual functions of the implementation it returns (plus two
// number fallbacks below); the reader checks simdjsonEntry() before its first use.
namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>& (*)();

void* simdjsonLibrary() {
  static void* const lib = vantle::library::open("libsimdjson.so.14");
  return lib;
}

// The library's function of that (mangled) name, or null.
template <typename F>
F simdjsonFunction(const char* name) {
  F f = nullptr;
  if (void* lib = simdjsonLibrary()) vantle::library::bind(lib, name, f);
  return f;
}

ActiveImplementation simdjsonEntry() {
  static const ActiveImplementation get =
      simdjsonFunction<ActiveImplementation>("_ZN8simdjson25get_active_implementationEv");
  return get;
}

using FromChars = double (*)(const char*);
using FromCharsUntil = double (*)(const char*, const char*);

}  // namespace

namespace simdjson {
internal::atomic_ptr<const implementation>& get_active_implementation() {
  return simdjsonEntry()();
}

// Number fallbacks the header's inline parsers name; unoptimised builds keep references to them. The
// kernels that parse run inside the library, so these only forward.
double internal::from_chars(const char* first) noexcept {
  static const FromChars f = simdjsonFunction<FromChars>("_ZN8simdjson8internal10from_charsEPKc");
  return f ? f(first) : std::strtod(first, nullptr);
}
double internal::from_chars(const char* first, const char* end) noexcept {
  static const FromCharsUntil f =
      simdjsonFunction<FromCharsUntil>("_ZN8simdjson8internal10from_charsEPKcS2_");
  return f ? f(first, end) : std::strtod(std::string(first, end).c_str(), nullptr);
}
}  // namespace simdjson

namespace vantle::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Below MAX_DEPTH, so that a line simdjson finds too deep goes to json::parse, which decides.
constexpr size_t SIMDJSON_DEPTH = 256;
constexpr size_t CHUNK = size_t{1} << 20;
// simdjson's document for a line takes several times the line's size (its tape and string buffer),
// kept by the parser for the reader's life: longer lines (an agent's megabytes of summary, say) are
// read by json::parse, whose value costs little more than the text.
constexpr size_t FAST_LINE_LIMIT = size_t{1} << 20;
// Bytes of the text read that a cursor keeps from its start and from its end.
constexpr size_t CURSOR_MARK_BYTES = 64;

// Up to size bytes of the file from offset; the reading position is left after them.
std::string bytesAt(files::RegularFileReader& file, uint64_t offset, size_t size) {
  std::string out(size, '\0');
  size_t got = 0;
  file.seek(offset);
  while (got < size) {
    const size_t n = file.read(out.data() + got, size - got);
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

static_assert(std::is_trivially_copyable_v<element> && sizeof(element) <= 16 && alignof(element) <= 8);

const element& elementOf(const void* p) {
  return *static_cast<const element*>(p);
}

// The value as json::parse builds it: objects keep the first position and the last value of a
// repeated member, non-negative integers are unsigned.
Json toJson(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY: {
      Json out = Json::array();
      simdjson::dom::array items;
      if (e.get_array().get(items)) return out;
      for (element item : items) out.push_back(toJson(item));
      return out;
    }
    case element_type::OBJECT: {
      Json out = Json::object();
      simdjson::dom::object fields;
      if (e.get_object().get(fields)) return out;
      out.get_ref<Json::object_t&>().reserve(fields.size());
      for (auto field : fields) out[std::string(field.key)] = toJson(field.value);
      return out;
    }
    case element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v);
    }
    case element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

// The member's value as json::parse keeps it (the last of repeated members); false when absent.
bool lastMember(const element& e, std::string_view key, element& out) {
  if (e.type() != element_type::OBJECT) return false;
  bool found = false;
  simdjson::dom::object fields;
  if (e.get_object().get(fields)) return false;
  for (auto field : fields) {
    if (field.key != key) continue;
    out = field.value;
    found = true;
  }
  return found;
}

}  // namespace

// The members of the line being read, in order, listed at the first lookup: a line's lookups then
// scan this list instead of the document, whose members each cost a walk over their value.
struct MemberIndex {
  bool built = false;
  std::vector<std::pair<std::string_view, element>> members;
};

bool LineEntry::find(std::string_view key, void* out) const {
  element& value = *static_cast<element*>(out);
  if (!index_) return lastMember(elementOf(elementBytes()), key, value);
  if (!index_->built) {
    index_->built = true;
    index_->members.clear();
    simdjson::dom::object fields;
    if (!elementOf(elementBytes()).get_object().get(fields))
      for (auto field : fields) index_->members.emplace_back(field.key, field.value);
  }
  for (auto it = index_->members.rbegin(); it != index_->members.rend(); ++it)
    if (it->first == key) {
      value = it->second;
      return true;
    }
  return false;
}

void LineEntry::setElement(const void* e) {
  std::memcpy(element_, e, sizeof(element));
  hasElement_ = true;
}

std::optional<LineEntry> LineEntry::object(std::string_view key) const {
  if (parsed_) {
    if (!parsed_->is_object()) return std::nullopt;
    auto it = parsed_->find(key);
    if (it == parsed_->end() || !it->is_object()) return std::nullopt;
    return LineEntry(*it);
  }
  element value;
  if (!find(key, &value) || value.type() != element_type::OBJECT) return std::nullopt;
  LineEntry member;
  member.setElement(&value);
  return member;
}

std::optional<std::string_view> LineEntry::textView(std::string_view key) const {
  if (parsed_) {
    if (!parsed_->is_object()) return std::nullopt;
    auto it = parsed_->find(key);
    if (it == parsed_->end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  }
  element value;
  if (!find(key, &value) || value.type() != element_type::STRING) return std::nullopt;
  return value.get_string().value_unsafe();
}

std::optional<double> LineEntry::number(std::string_view key) const {
  if (parsed_) {
    if (!parsed_->is_object()) return std::nullopt;
    auto it = parsed_->find(key);
    if (it == parsed_->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  }
  element value;
  if (!find(key, &value)) return std::nullopt;
  switch (value.type()) {
    case element_type::INT64:
      return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64:
      return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return value.get_double().value_unsafe();
    default:
      return std::nullopt;
  }
}

std::string LineEntry::getString(std::string_view key) const {
  return std::string(textView(key).value_or(std::string_view()));
}

bool LineEntry::hasText(std::string_view key, std::string_view text) const {
  auto value = textView(key);
  return value && *value == text;
}

Json LineEntry::pick(std::initializer_list<std::string_view> keys) const {
  auto wanted = [&](std::string_view key) {
    for (auto k : keys)
      if (k == key) return true;
    return false;
  };
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(keys.size());
  if (parsed_) {
    if (!parsed_->is_object()) return nullptr;
    for (const auto& [key, value] : parsed_->items())
      if (wanted(key)) out[key] = value;
    return out;
  }
  const element& e = elementOf(elementBytes());
  simdjson::dom::object fields;
  if (e.get_object().get(fields)) return nullptr;
  for (auto field : fields)
    if (wanted(field.key)) out[std::string(field.key)] = toJson(field.value);
  return out;
}

Json LineEntry::whole() const {
  return parsed_ ? *parsed_ : toJson(elementOf(elementBytes()));
}

struct JsonLinesReader::State {
  explicit State(const std::string& path, size_t maxBytes) : file(path, maxBytes) {}
  files::RegularFileReader file;
  uint64_t start = 0;
  uint64_t startLines = 0;
  simdjson::dom::parser parser;
  MemberIndex index;
};

JsonLinesReader::JsonLinesReader(const std::string& path, size_t maxBytes)
    : state_(std::make_unique<State>(path, maxBytes)) {}

JsonLinesReader::~JsonLinesReader() = default;

bool JsonLinesReader::exists() const {
  return state_->file.exists();
}

bool JsonLinesReader::resume(const LinesCursor& cursor) {
  const auto& id = state_->file.identity();
  if (id.device != cursor.device || id.inode != cursor.inode || id.size < cursor.offset) return false;
  if (bytesAt(state_->file, 0, cursor.head.size()) != cursor.head ||
      bytesAt(state_->file, cursor.offset - cursor.tail.size(), cursor.tail.size()) != cursor.tail) {
    state_->file.seek(0);
    return false;
  }
  state_->file.seek(cursor.offset);
  state_->start = cursor.offset;
  state_->startLines = cursor.lines;
  return true;
}

LinesCursor JsonLinesReader::scan(const std::function<void(const LineEntry&)>& visit) {
  State& s = *state_;
  const auto& id = s.file.identity();
  LinesCursor cursor;
  cursor.device = id.device;
  cursor.inode = id.inode;
  cursor.offset = s.start;
  cursor.lines = s.startLines;
  if (!s.file.exists()) return cursor;
  // Without simdjson (its library missing or unusable) every line is read by json::parse: slower, the
  // same values.
  const bool fast = simdjsonEntry() && (s.parser.max_depth() == SIMDJSON_DEPTH ||
                                        !s.parser.allocate(size_t{1} << 16, SIMDJSON_DEPTH));

  // buffer[begin, end) holds text not yet split into lines; SIMDJSON_PADDING spare bytes always follow
  // the buffer's capacity, so simdjson parses each line in place.
  std::vector<char> buffer(CHUNK + simdjson::SIMDJSON_PADDING);
  size_t capacity = CHUNK, begin = 0, end = 0;
  uint64_t bufferOffset = s.start;  // file offset of buffer[0]
  TornLineRule rule(s.startLines);
  bool atEnd = false;

  auto handle = [&](std::string_view line, bool terminated) {
    LineEntry entry;
    entry.text_ = line;
    entry.terminated_ = terminated;
    element document;
    std::optional<Json> parsed;
    auto parse = [&] {
      if (fast && line.size() <= FAST_LINE_LIMIT &&
          !s.parser.parse(reinterpret_cast<const uint8_t*>(line.data()), line.size(), false).get(document)) {
        entry.setElement(&document);
        s.index.built = false;
        entry.index_ = &s.index;
      } else
        entry.parsed_ = &parsed.emplace(json::parse(line));
    };
    if (rule.accept(line, terminated, parse)) visit(entry);
  };

  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buffer.data() + begin, '\n', end - begin));
    if (nl) {
      const size_t at = static_cast<size_t>(nl - buffer.data());
      handle(std::string_view(buffer.data() + begin, at - begin), true);
      begin = at + 1;
      cursor.offset = bufferOffset + begin;
      ++cursor.lines;
      continue;
    }
    if (atEnd) {
      if (begin < end) handle(std::string_view(buffer.data() + begin, end - begin), false);
      break;
    }
    // Keep the partial line, make room (a line longer than the buffer doubles it) and read on.
    if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      bufferOffset += begin;
      begin = 0;
    }
    if (end == capacity) {
      capacity *= 2;
      buffer.resize(capacity + simdjson::SIMDJSON_PADDING);
    }
    const size_t n = s.file.read(buffer.data() + end, capacity - end);
    if (n == 0) atEnd = true;
    end += n;
  }
  rule.finish();
  const size_t mark = static_cast<size_t>(std::min<uint64_t>(cursor.offset, CURSOR_MARK_BYTES));
  cursor.head = bytesAt(s.file, 0, mark);
  cursor.tail = bytesAt(s.file, cursor.offset - mark, mark);
  return cursor;
}

bool scanJsonLines(const std::string& path, size_t maxBytes,
                   const std::function<void(const LineEntry&)>& visit) {
  JsonLinesReader reader(path, maxBytes);
  if (!reader.exists()) return false;
  reader.scan(visit);
  return true;
}

}  // namespace vantle::json
