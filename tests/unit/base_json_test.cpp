// JSON helpers: file format, tolerant readers, invalid UTF-8, JavaScript number output.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "base/files.h"
#include "base/json.h"

namespace vantle::json {
namespace {

TEST(BaseJson, FileFormatKeepsOrderAndEndsWithANewline) {
  Json doc = Json::object();
  doc["zeta"] = 1;
  doc["alpha"] = {{"b", true}};
  // Two-space indent, insertion order and a final newline, while the compact form has no spaces.
  EXPECT_EQ(dumpFile(doc), "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"b\": true\n  }\n}\n");
  EXPECT_EQ(dumpCompact(doc), "{\"zeta\":1,\"alpha\":{\"b\":true}}");
  // parse keeps members in text order, so "z" comes first.
  EXPECT_EQ(parse(R"({"z":1,"a":2})").begin().key(), "z");
}

// Outside values saved inside a record may nest deeply; indenting them would grow the file by the
// depth on every line (a 1 MB reply became a 260 MB run state).
TEST(BaseJson, SavedFilesStayWithinASmallMultipleOfTheirCompactText) {
  // Vantle's own records keep the usual indented form, however they mix lists, empty values and text.
  Json record = parse(R"({"a":[1,{"b":[],"c":{}},"x\u00e9\n"],"d":{"e":{"f":{"g":{"h":[null,2.5,true]}}}}})");
  // Records within the depth limit match nlohmann's dump with indent 2 and invalid UTF-8 replaced.
  EXPECT_EQ(dumpPretty(record), record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));

  // Each step wraps the value in a pair [value, i], so depth grows by one per step.
  auto nested = [](size_t depth, const Json& leaf) {
    Json value = leaf;
    for (size_t i = 0; i < depth; ++i) value = Json::array({value, i});
    return value;
  };
  struct Case {
    const char* name;
    Json value;
  };
  const std::vector<Case> cases = {
      {"deep chains side by side",
       Json{{"reply", Json::array({nested(MAX_DEPTH - 2, "x"), nested(300, 1)})}}},
      {"a long list of tiny values just above the indented levels",
       nested(PRETTY_DEPTH - 1, Json(std::vector<int>(200000, 1)))},
      {"deep but small", nested(40, "leaf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dumpFile(c.value);
    const std::string compact = dumpCompact(c.value);
    // The file may be at most PRETTY_GROWTH times the compact text plus PRETTY_SLACK, plus one
    // byte for the newline, and must parse back equal.
    EXPECT_LE(file.size(), PRETTY_GROWTH * compact.size() + PRETTY_SLACK + 1);
    EXPECT_EQ(parse(file), c.value);
  }
}

TEST(BaseJson, InvalidUtf8IsReplacedNotThrown) {
  Json doc = {{"out", std::string("ok\xFF\xFE end")}};
  // Each invalid byte, FF and FE, becomes its own U+FFFD (EF BF BD).
  EXPECT_EQ(dumpCompact(doc), "{\"out\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  EXPECT_NO_THROW(dumpFile(doc));
}

TEST(BaseJson, TolerantReaders) {
  files::TempDir dir;
  EXPECT_FALSE(readFile(dir.path() + "/missing.json").has_value());
  files::writeFileAtomic(dir.path() + "/list.json", "[1]");
  EXPECT_TRUE(readFile(dir.path() + "/list.json").has_value());
  // readObjectFile also refuses valid JSON that is not an object.
  EXPECT_FALSE(readObjectFile(dir.path() + "/list.json").has_value());
  files::writeFileAtomic(dir.path() + "/bad.json", "{\"a\":");
  EXPECT_FALSE(readFile(dir.path() + "/bad.json").has_value());
  EXPECT_FALSE(tryParse("nope").has_value());
  // tryParse gives an empty optional where parse throws.
  EXPECT_THROW(parse("nope"), nlohmann::json::parse_error);
}

std::string nested(size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BaseJson, NestingDeeperThanTheLimitIsUnparsable) {
  // Exactly MAX_DEPTH levels parse and one more fails. The enclosing object adds a level, so
  // MAX_DEPTH arrays inside it fail too.
  EXPECT_TRUE(tryParse(nested(MAX_DEPTH)).has_value());
  EXPECT_FALSE(tryParse(nested(MAX_DEPTH + 1)).has_value());
  EXPECT_FALSE(tryParse(R"({"a":)" + nested(MAX_DEPTH) + "}").has_value());
  // 100000 levels raise a parse_error instead of being parsed.
  EXPECT_THROW(parse(nested(100000)), nlohmann::json::parse_error);
  EXPECT_FALSE(tryParse(nested(100000)).has_value());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(tryParse(R"(["\"", ")" + std::string(5000, '[') + "\"]").has_value());
  // The second argument of tryParse sets the limit: 8 levels exceed 7.
  EXPECT_FALSE(tryParse(nested(8, "1"), 7).has_value());
  files::TempDir dir;
  files::writeFileAtomic(dir.path() + "/deep.json", "{\"a\":" + nested(60000) + "}");
  EXPECT_FALSE(readObjectFile(dir.path() + "/deep.json").has_value());
}

// What JavaScript's JSON.parse accepts is read the way it reads it.
TEST(BaseJson, AcceptsWhatJavaScriptAccepts) {
  struct Case {
    std::string text;
    Json expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {R"({"t":"cut \ud83d"})", {{"t", "cut " + fffd}}},
      {R"({"t":"\udc00x\ud83d\ude00"})", {{"t", fffd + "x\xF0\x9F\x98\x80"}}},
      {R"(["\ud83d\u0041"])", Json::array({fffd + "A"})},
      {R"({"n":1e400,"m":-1E+999,"k":"1e400"})", {{"n", DBL_MAX}, {"m", -DBL_MAX}, {"k", "1e400"}}},
      {"[" + std::string(400, '9') + "]", Json::array({DBL_MAX})},
      {"{\"t\":\"a\xFF"
       "b\"}",
       {{"t", "a" + fffd + "b"}}},
      {R"([1e-400, 12345678901234567890123])", Json::array({0.0, 1.2345678901234568e22})},
  };
  for (const auto& c : cases) {
    auto parsed = tryParse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
  }
  // Refused: a short escape, an unknown escape, an unclosed array, Infinity, a double minus and an
  // unterminated string.
  for (const char* bad : {R"(["\ud83"])", R"(["\x"])", "[1e400", "[Infinity]", "[--1]", "\"\\ud83d"})
    EXPECT_FALSE(tryParse(bad).has_value()) << bad;
}

TEST(BaseJson, TypedAccessorsTolerateWrongTypes) {
  Json obj = {{"s", "text"}, {"n", 2.5}, {"b", true}, {"wrong", Json::array()}};
  EXPECT_EQ(getString(obj, "s"), "text");
  // A member of the wrong type gives the fallback, and a non-object container does too.
  EXPECT_EQ(getString(obj, "n", "fb"), "fb");
  EXPECT_EQ(optNumber(obj, "n").value_or(0), 2.5);
  EXPECT_FALSE(optNumber(obj, "s").has_value());
  EXPECT_TRUE(getBool(obj, "b"));
  EXPECT_FALSE(optBool(obj, "wrong").has_value());
  EXPECT_EQ(getNumber(Json::array(), "n", 7), 7);
}

TEST(BaseJson, NumbersPrintAsJavaScriptDoes) {
  // NaN and infinity print as null, and a whole double prints without a fraction.
  EXPECT_EQ(dumpCompact(number(std::nan(""))), "null");
  EXPECT_EQ(dumpCompact(number(INFINITY)), "null");
  EXPECT_EQ(dumpCompact(number(3.0)), "3");
  EXPECT_EQ(dumpCompact(number(0.1)), "0.1");
}

TEST(BaseJson, OptionalMembersAreTheirValueOrNull) {
  // An empty optional, or one holding NaN, prints as null.
  EXPECT_EQ(dumpCompact(optional(std::optional<std::string>())), "null");
  EXPECT_EQ(dumpCompact(optional(std::optional<double>(2.0))), "2");
  EXPECT_EQ(dumpCompact(optional(std::optional<double>(std::nan("")))), "null");
  EXPECT_EQ(dumpCompact(optional(std::optional<int>(-7))), "-7");
  EXPECT_EQ(dumpCompact(optional(std::optional<int>())), "null");
  // A whole number beyond 2^53 stays exact: it never passes through a double.
  EXPECT_EQ(dumpCompact(optional(std::optional<int64_t>(9007199254740993))), "9007199254740993");
  EXPECT_EQ(dumpCompact(optional(std::optional<int64_t>(3000000000))), "3000000000");
}

TEST(BaseJson, WholeNumbersAreLimitedBeforeTheyBecomeIntegers) {
  // Values beyond ±MAX_SAFE_WHOLE are clamped and fractions cut toward zero, so -2.9 gives -2, and
  // NaN gives the fallback 7. Given 0 and 100 as bounds, 1e12 becomes 100.
  EXPECT_EQ(toWhole(1e20), MAX_SAFE_WHOLE);
  EXPECT_EQ(toWhole(-1e300), -MAX_SAFE_WHOLE);
  EXPECT_EQ(toWhole(std::nan(""), 7), 7);
  EXPECT_EQ(toWhole(-2.9), -2);
  EXPECT_EQ(toWhole(1e12, 0, 0, 100), 100);
  const Json doc = parse(R"({"n": 1e20, "m": -5, "s": "3"})");
  EXPECT_EQ(getWhole(doc, "n"), MAX_SAFE_WHOLE);
  // -5 with a lower bound of 0 becomes 0. A numeric string is not a number, so it gives the
  // fallback 9.
  EXPECT_EQ(getWhole(doc, "m", 0, 0), 0);
  EXPECT_EQ(getWhole(doc, "s", 9), 9);
  EXPECT_EQ(getWhole(doc, "absent", 4), 4);
}

}  // namespace
}  // namespace vantle::json
