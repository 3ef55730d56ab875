// Streamed JSON Lines: for every text, hostile ones included, the file reader gives what
// json::parseLines gives for the whole text (values, torn-append tolerance, the error of a damaged
// line), its member reads agree with json::parse's, and a read resumed at a cursor sees exactly what
// was appended since.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/json_lines.h"

using namespace vantle;

namespace {

struct Outcome {
  std::vector<std::string> values;  // each value dumped
  std::string error;                // the parser's message, when the read failed
};

Outcome wholeText(const std::string& text) {
  Outcome out;
  try {
    for (const auto& v : json::parseLines(text)) out.values.push_back(json::dumpCompact(v));
  } catch (const json::LineError& e) {
    out.error = e.what();
  }
  return out;
}

void write(const std::string& path, const std::string& text, bool append = false) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << text;
}

Outcome streamed(const std::string& path) {
  Outcome out;
  try {
    json::scanJsonLines(path, size_t{1} << 30, [&](const json::LineEntry& line) {
      const Json value = line.whole();
      out.values.push_back(json::dumpCompact(value));
      // Member reads agree with json::parse's value.
      EXPECT_EQ(line.getString("kind"), json::getString(value, "kind")) << line.text();
      EXPECT_EQ(line.hasText("kind", "run"), json::optString(value, "kind") == std::string("run"));
      Json picked = value.is_object() ? Json::object() : Json(nullptr);
      if (value.is_object())
        for (const auto& [k, v] : value.items())
          if (k == "kind" || k == "a") picked[k] = v;
      EXPECT_EQ(json::dumpCompact(line.pick({"kind", "a"})), json::dumpCompact(picked)) << line.text();
    });
  } catch (const json::LineError& e) {
    out.error = e.what();
    out.values.clear();  // a failed read gives nothing, however far it got
  }
  return out;
}

std::string nested(int depth) {
  return "{\"a\":" + std::string(static_cast<size_t>(depth), '[') + "1" +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

}  // namespace

TEST(JsonLines, StreamedReadMatchesTheWholeTextReader) {
  const std::string longLine = "{\"kind\":\"run\",\"a\":\"" + std::string(3 << 20, 'x') + "\"}\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "{\"kind\":\"run\",\"a\":1}\n{\"kind\":\"run_start\",\"a\":[1,2.5,\"x\"]}\n"},
      {"blank lines and CRLF", "\n  \n{\"a\":1}\r\n\t\r\n{\"a\":2}\n"},
      {"unterminated last line torn", "{\"a\":1}\n{\"a\":"},
      {"unterminated last line whole", "{\"a\":1}\n{\"a\":2}"},
      {"torn line marked by an empty line", "{\"a\":1}\n{\"a\":\n\n{\"a\":3}\n"},
      {"damaged middle line", "{\"a\":1}\n{oops}\n{\"a\":3}\n"},
      {"damaged last line", "{\"a\":1}\n{\"a\":\n"},
      {"damaged line followed by a blank one", "{\"a\":1}\n{oops}\n \n{\"a\":3}\n"},
      {"duplicate members", "{\"kind\":\"x\",\"a\":1,\"kind\":\"run\",\"a\":{\"b\":1,\"b\":2}}\n"},
      {"invalid UTF-8", "{\"kind\":\"r\xff\xfeun\",\"a\":\"\xc3\x28\"}\n"},
      {"lone surrogates", "{\"kind\":\"\\ud800\",\"a\":\"x\\udc00y\"}\n{\"a\":\"\\ud83d\\ude00\"}\n"},
      {"numbers beyond range", "{\"a\":1e400}\n{\"a\":-1e400}\n{\"a\":123456789012345678901234}\n"},
      {"integers and signs",
       "{\"a\":-0}\n{\"a\":-0.0}\n{\"a\":18446744073709551615}\n{\"a\":-9223372036854775808}\n"},
      {"number forms", "{\"a\":1.0}\n{\"a\":1e2}\n{\"a\":0.1}\n{\"a\":1e-400}\n{\"a\":5e-324}\n"},
      {"escapes", "{\"kind\":\"r\\u0075n\",\"a\":\"\\\"q\\\"\\n\\u0000\\u00e9\"}\n{\"\\u0061\":2}\n"},
      {"nesting simdjson refuses, json::parse accepts", nested(400) + "\n"},
      {"nesting too deep for both", "{\"a\":1}\n" + nested(600) + "\n"},
      {"values that are not objects", "[1,2]\n\"x\"\n5\nnull\ntrue\n"},
      {"byte order mark", "\xef\xbb\xbf{\"a\":1}\n"},
      {"two values on a line", "{\"a\":1}{\"a\":2}\n"},
      {"line longer than the read buffer", longLine + "{\"a\":2}\n"},
  };
  files::TempDir dir;
  const std::string path = dir.path() + "/lines.jsonl";
  for (const auto& [name, text] : cases) {
    write(path, text);
    const Outcome expected = wholeText(text);
    const Outcome actual = streamed(path);
    EXPECT_EQ(actual.values, expected.values) << name;
    EXPECT_EQ(actual.error, expected.error) << name;
  }
}

TEST(JsonLines, MissingFileAndLinksAreRefusedAsFilesAre) {
  files::TempDir dir;
  EXPECT_FALSE(json::scanJsonLines(dir.path() + "/none.jsonl", 1 << 20, [](const json::LineEntry&) {}));
  write(dir.path() + "/real.jsonl", "{\"a\":1}\n");
  std::filesystem::create_symlink(dir.path() + "/real.jsonl", dir.path() + "/link.jsonl");
  EXPECT_THROW(json::scanJsonLines(dir.path() + "/link.jsonl", 1 << 20, [](const json::LineEntry&) {}),
               std::exception);
  EXPECT_THROW(json::scanJsonLines(dir.path() + "/real.jsonl", 4, [](const json::LineEntry&) {}),
               std::exception);
}

TEST(JsonLines, ResumedReadSeesOnlyWhatWasAppended) {
  files::TempDir dir;
  const std::string path = dir.path() + "/lines.jsonl";
  auto readFrom = [&](json::LinesCursor& cursor, bool* resumed = nullptr) {
    std::vector<std::string> seen;
    json::JsonLinesReader reader(path, 1 << 20);
    const bool r = reader.resume(cursor);
    if (resumed) *resumed = r;
    cursor = reader.scan([&](const json::LineEntry& line) {
      seen.push_back(std::string(line.text()) + (line.terminated() ? "" : " (unterminated)"));
    });
    return seen;
  };
  json::LinesCursor cursor;
  write(path, "{\"a\":1}\n{\"a\":2}\n{\"a\":3}");
  EXPECT_EQ(readFrom(cursor),
            (std::vector<std::string>{"{\"a\":1}", "{\"a\":2}", "{\"a\":3} (unterminated)"}));
  // The unterminated line is read again once complete; a torn fragment after it is skipped.
  write(path, "\n{\"a\":\n\n{\"a\":4}\n", true);
  bool resumed = false;
  EXPECT_EQ(readFrom(cursor, &resumed), (std::vector<std::string>{"{\"a\":3}", "{\"a\":4}"}));
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(readFrom(cursor).empty());
  // A file cut below the cursor is read afresh.
  write(path, "{\"a\":9}\n");
  EXPECT_EQ(readFrom(cursor, &resumed), (std::vector<std::string>{"{\"a\":9}"}));
  EXPECT_FALSE(resumed);
  // Written anew in the same inode (as a deleted file's inode is often given to the next one) and
  // longer than the cursor: its other bytes tell it apart, and it is read afresh.
  write(path, "{\"b\":1}\n{\"b\":2}\n");
  EXPECT_EQ(readFrom(cursor, &resumed), (std::vector<std::string>{"{\"b\":1}", "{\"b\":2}"}));
  EXPECT_FALSE(resumed);
}
